#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace trov {

// Which build is running, and the name of its own folder under the data
// (Application Support) and state (Logs) folders. Worked out afresh on every
// call from the main bundle's identifier, so nothing is cached.
class AppIdentity {
 public:
  static constexpr std::string_view shippingBundleID = "example.trov.mac";
  static constexpr std::string_view unbundledID = "example.trov.mac.unbundled";
  static constexpr std::string_view legacyKeychainService = "example.trov.transfer";
  static constexpr std::string_view legacyFolderName = "Trov Transfer";

  // The main bundle's identifier, or "example.trov.mac.unbundled".
  static std::string bundleID();
  // Exact, case-sensitive comparison with the shipping identifier.
  static bool isShipping();
  // "Trov" for the shipping build, "Trov (<bundleID>)" for any other, so
  // development builds never touch what the shipping build left behind.
  static std::string folderName();

  // Renames "Trov Transfer" inside `base` to "Trov" once, in the shipping
  // build only and only when nothing is at "Trov" yet. A failed move is
  // ignored: the caller uses the new name in any case.
  static void carryOverFolder(const std::filesystem::path& base);
};

}  // namespace trov
