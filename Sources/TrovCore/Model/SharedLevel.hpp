#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// The service's last answer on the access level, kept by the File Provider
// extension in level.json and used for `keep` seconds.
struct SharedLevel {
  static constexpr double keep = 600.0;

  std::int64_t level = 0;
  bool jobNumbers = false;
  Date at;  // when the service gave this answer

  bool operator==(const SharedLevel&) const = default;

  // 0 <= now - at < 600 s; a future `at` is not fresh.
  bool isFresh(Date now) const;
};

// "at" is seconds since 2001 as a number, fraction kept.
Json encodeJson(const SharedLevel& level);
SharedLevel decodeJson(const Json& j, std::type_identity<SharedLevel>);

class SharedLevelStore {
 public:
  static constexpr std::string_view fileName = "level.json";

  static std::optional<SharedLevel> read(const std::optional<std::filesystem::path>& folder);
  // False without a folder or when the file cannot be written; a failure to
  // narrow the mode is no failure here.
  static bool write(const SharedLevel& level, const std::optional<std::filesystem::path>& folder);
  static void clear(const std::optional<std::filesystem::path>& folder);
};

}  // namespace trov
