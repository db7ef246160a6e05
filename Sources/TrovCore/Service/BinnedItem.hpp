#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trov {

// An item found in the trov's bin at a path. Built by the binned request.
struct BinnedItem {
  std::optional<std::int64_t> id{};
  bool isDir = false;
  std::int64_t size = 0;
  std::string sha256{};
  std::string originalPath{};
  std::string deletedBy{};

  bool operator==(const BinnedItem&) const = default;
};

}  // namespace trov
