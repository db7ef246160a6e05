#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// The application version for which the application last checked what the
// Finder holds against the trov, in anchor.json.
class AnchorMemory {
 public:
  using Folder = std::optional<std::filesystem::path>;

  static constexpr std::string_view fileName = "anchor.json";

  struct Kept {
    std::string version;
    Date at;  // seconds since 2001 in the file
    bool operator==(const Kept&) const = default;
  };

  // True for an empty version or without a folder; otherwise whether the
  // file holds exactly this version.
  static bool hasVouched(std::string_view version, const Folder& folder);
  // Records the version; false for an empty version, without a folder or
  // when the file cannot be written.
  static bool vouch(std::string_view version, const Folder& folder, Date at);
  static void forget(const Folder& folder);
};

Json encodeJson(const AnchorMemory::Kept& kept);
AnchorMemory::Kept decodeJson(const Json& j, std::type_identity<AnchorMemory::Kept>);

}  // namespace trov
