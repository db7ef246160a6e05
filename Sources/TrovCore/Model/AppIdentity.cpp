#include "TrovCore/Model/AppIdentity.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <system_error>

#include "Platform/MainBundle.hpp"

namespace trov {

namespace fs = std::filesystem;

std::string AppIdentity::bundleID() {
  return MainBundle::identifier().value_or(std::string(unbundledID));
}

bool AppIdentity::isShipping() {
  return bundleID() == shippingBundleID;
}

std::string AppIdentity::folderName() {
  const std::string id = bundleID();
  if (id == shippingBundleID) return "Trov";
  return "Trov (" + id + ")";
}

void AppIdentity::carryOverFolder(const fs::path& base) {
  if (!isShipping()) return;
  const fs::path newFolder = base / folderName();
  const fs::path oldFolder = base / legacyFolderName;
  std::error_code ec;
  // symlink_status: a dangling link still counts as something being there.
  if (fs::exists(fs::symlink_status(newFolder, ec))) return;
  if (!fs::exists(fs::symlink_status(oldFolder, ec))) return;
  // NOREPLACE: a folder made at the new name meanwhile is never overwritten.
  // A failed move is ignored by design.
  ::renameat2(AT_FDCWD, oldFolder.c_str(), AT_FDCWD, newFolder.c_str(), RENAME_NOREPLACE);
}

}  // namespace trov
