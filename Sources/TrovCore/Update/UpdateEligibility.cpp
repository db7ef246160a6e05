/*
 * Gathers facts about where this copy sits and who manages it, then turns them into a role for the
 * updater. The gathering step reads the disk through the file checks and the property lists and
 * fills a plain site record; the decision works from that record and touches no files. Missing or
 * unreadable files count as a "no" rather than an error.
 */
#include "TrovCore/Update/UpdateEligibility.hpp"

#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "Platform/PropertyList.hpp"
#include "TrovCore/Model/AppIdentity.hpp"

namespace trov {

// Recognised by the wording of the reason, so the decision must pass exactly this constant;
// another text would make a managed copy look like any other that steps aside.
bool UpdateRole::managed() const {
  return kind_ == Kind::stepsAside && why_ == UpdateEligibility::managedReason;
}

namespace UpdateEligibility {

namespace {

constexpr std::string_view kName = "Trov";

// A property list whose top level is a dictionary, or nothing.
std::optional<PropertyList> readDictionary(const std::filesystem::path& path) {
  auto plist = readPropertyList(path);
  if (!plist || plist->kind != PropertyList::Kind::dictionary) return std::nullopt;
  return plist;
}

// True for an empty array, which then simply yields no match.
bool allOfKind(const PropertyList& array, PropertyList::Kind kind) {
  return std::all_of(array.items.begin(), array.items.end(),
                     [&](const PropertyList& item) { return item.kind == kind; });
}

const PropertyList* arrayAt(const PropertyList& dictionary, std::string_view key) {
  const PropertyList* value = dictionary.find(key);
  return value && value->kind == PropertyList::Kind::array ? value : nullptr;
}

}  // namespace

// A directory can carry the execute bit too, hence the test for a regular file. The error code
// keeps a missing path from throwing.
bool FileChecks::isExecutableFile(const std::filesystem::path& path) const {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

bool FileChecks::isWritable(const std::filesystem::path& path) const {
  return ::access(path.c_str(), W_OK) == 0;
}

const FileChecks& systemFileChecks() {
  static const FileChecks checks;
  return checks;
}

bool munkiManagesTrov(const std::filesystem::path& base) {
  std::vector<std::filesystem::path> manifests;
  std::error_code ec;
  // A missing folder sets the error code and skips the loop; an error midway ends it, keeping the
  // paths found so far.
  for (std::filesystem::directory_iterator it(base / "manifests", ec), end; !ec && it != end;
       it.increment(ec)) {
    manifests.push_back(it->path());
  }
  std::sort(manifests.begin(), manifests.end());
  for (const auto& manifest : manifests) {
    const auto plist = readDictionary(manifest);
    if (!plist) continue;
    for (const char* key :
         {"managed_installs", "managed_updates", "managed_uninstalls", "optional_installs"}) {
      const PropertyList* names = arrayAt(*plist, key);
      // One item of another kind discards this whole list, but the manifest's other keys are still
      // read.
      if (!names || !allOfKind(*names, PropertyList::Kind::string)) continue;
      for (const auto& name : names->items) {
        if (name.text == kName) return true;
      }
    }
  }
  // Consulted only when no manifest names the app.
  const auto report = readDictionary(base / "ManagedInstallReport.plist");
  if (!report) return false;
  for (const char* key : {"ManagedInstalls", "ItemsToInstall", "InstallResults"}) {
    const PropertyList* items = arrayAt(*report, key);
    if (!items || !allOfKind(*items, PropertyList::Kind::dictionary)) continue;
    for (const auto& item : items->items) {
      const PropertyList* name = item.find("name");
      if (name && name->string() && *name->string() == kName) return true;
    }
  }
  return false;
}

UpdateSite current(const Place& place, const FileChecks& files) {
  const std::string path = place.bundlePath.string();
  const std::filesystem::path holder = place.bundlePath.parent_path();
  UpdateSite site;
  site.bundleID = place.bundleID.value_or(AppIdentity::bundleID());
  // The identifier must come from the place itself; the fallback above does not make a copy
  // bundled. The length test comes first because a path shorter than four characters would wrap
  // the subtraction and make compare throw.
  site.isBundled = place.bundleID.has_value() && path.size() >= 4 &&
                   path.compare(path.size() - 4, 4, ".app") == 0;
  // Only the immediate parent counts, compared as text: no link or case is resolved.
  site.inApplications = holder == place.systemApps || holder == place.userApps;
  site.munkiInstalled = files.isExecutableFile(place.munkiProgram);
  site.munkiManagesTrov = munkiManagesTrov(place.munkiBase);
  site.bundlePath = path;
  site.bundleWritable = files.isWritable(place.bundlePath);
  site.folderWritable = files.isWritable(holder);
  return site;
}

// Order matters: a test build outside the install folders steps aside instead of telling.
// Management needs both facts, so manifests left behind without the program do not stop updates.
UpdateRole decide(const UpdateSite& site) {
  if (!site.isBundled) return UpdateRole::stepsAside("this build has no bundle to replace");
  if (site.bundleID != AppIdentity::shippingBundleID) {
    return UpdateRole::stepsAside("this is a test build (" + site.bundleID + ")");
  }
  if (site.munkiInstalled && site.munkiManagesTrov) {
    return UpdateRole::stepsAside(std::string(managedReason));
  }
  if (!site.inApplications) return UpdateRole::tellsOnly("Trov is not in an Applications folder");
  if (!site.bundleWritable || !site.folderWritable) {
    return UpdateRole::tellsOnly("this copy of Trov is not yours to replace");
  }
  return UpdateRole::updates();
}

}  // namespace UpdateEligibility

}  // namespace trov
