#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"
#include "Platform/Uuid.hpp"

namespace trov {

// One thing the person handed over: a file or a folder.
struct TransferEntry {
  Uuid id{};
  std::string localPath{};  // absolute path of what was handed over
  std::string name{};       // its last component, as shown
  bool isFolder = false;
  std::int64_t fileCount = 0;               // files the walk found in it
  std::int64_t totalBytes = 0;              // sum of their sizes
  std::optional<std::string> volumeName{};  // absent on the start-up disk
  Date addedAt{};
  // The trov folder chosen for this entry when it was handed over; absent
  // in queues saved before entries kept their own, which go to the job's.
  std::optional<std::string> destination{};

  bool operator==(const TransferEntry&) const = default;
};

Json encodeJson(const TransferEntry& entry);
TransferEntry decodeJson(const Json& j, std::type_identity<TransferEntry>);

}  // namespace trov
