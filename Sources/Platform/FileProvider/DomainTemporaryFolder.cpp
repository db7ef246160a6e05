/*
 * Gives a domain its own folder under the cache home, or the process's temporary folder when that
 * cannot be had. The identifier is checked before the disk is touched; then the cache home, the
 * common parent and the domain's folder are made in that order, as mkdir makes only one level.
 */
#include "Platform/FileProvider/DomainTemporaryFolder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace trov {
namespace {

bool namesOneFolder(const std::string& name) {
  // The length 2 is explicit because a view made from the bare literal would end at the NUL and
  // look for the slash alone.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
}

// Makes `path` a private folder of ours: created 0700, never a link.
void makePrivate(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw FileError("Could not make " + path.string() + ".", errno);
  struct stat info {};
  // EEXIST also comes back for a file or a link; lstat does not follow links, so the directory
  // test below turns a link down.
  if (::lstat(path.c_str(), &info) != 0)
    throw FileError("Could not look at " + path.string() + ".", errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
    throw FileError(path.string() + " is not a folder of this user.", ENOTDIR);
  if ((info.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0)
    throw FileError("Could not make " + path.string() + " private.", errno);
}

}  // namespace

std::filesystem::path domainTemporaryFolder(const FileProviderDomain& domain,
                                            const Folders& folders) {
  if (!namesOneFolder(domain.identifier))
    throw FileError("The domain identifier cannot name a folder.", EINVAL);
  createFolder(folders.cacheHome);
  const auto base = folders.cacheHome / "FileProvider";
  makePrivate(base);
  const auto folder = base / domain.identifier;
  makePrivate(folder);
  return folder;
}

std::filesystem::path temporaryDirectory(const FileProviderDomain& domain, const Folders& folders) {
  try {
    return domainTemporaryFolder(domain, folders);
  } catch (const std::exception&) {
    // Any temporary folder will do for a download the host takes over.
  }
  std::error_code ignored;
  auto fallback = std::filesystem::temp_directory_path(ignored);
  return ignored ? std::filesystem::path("/tmp") : fallback;
}

}  // namespace trov
