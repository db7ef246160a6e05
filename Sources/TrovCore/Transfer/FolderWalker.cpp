#include "TrovCore/Transfer/FolderWalker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "Platform/Collation.hpp"
#include "Platform/Files.hpp"
#include "Platform/UniqueFd.hpp"

namespace trov {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void throwCannotLookAt(const std::string& path, int err) {
  throw FileError("cannot read " + path + ": " + std::strerror(err), err);
}

double secondsOf(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

FolderWalker::Found foundFor(std::string relativePath, const struct stat& st) {
  return {std::move(relativePath), static_cast<std::int64_t>(st.st_size), secondsOf(st)};
}

// The path without "." and ".." steps and without a trailing "/".
fs::path standardized(const fs::path& path) {
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Names in one folder, sorted so that equal-looking names keep one order
// from run to run; hidden names are never listed.
std::vector<std::string> visibleNames(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lists the regular files below an open folder. A subfolder that cannot be
// opened is left out; an entry that cannot be looked at fails the walk.
struct CloseFolder {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

void list(UniqueFd folder, const std::string& prefix, const std::string& folderPath,
          std::vector<FolderWalker::Found>& out) {
  const std::unique_ptr<DIR, CloseFolder> dir(::fdopendir(folder.get()));
  if (!dir) return;
  folder.release();  // the listing closes it now
  const std::vector<std::string> names = visibleNames(dir.get());
  for (const auto& name : names) {
    if (FolderWalker::isIgnored(name)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;  // before the path's allocation can touch it
      throwCannotLookAt(folderPath + "/" + name, err);
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub(::openat(::dirfd(dir.get()), name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      list(std::move(sub), prefix + name + "/", folderPath + "/" + name, out);
      continue;
    }
    if (S_ISREG(st.st_mode)) out.push_back(foundFor(prefix + name, st));
  }
}

}  // namespace

std::int64_t FolderWalker::Result::totalBytes() const {
  return std::accumulate(files.begin(), files.end(), std::int64_t{0},
                         [](std::int64_t sum, const Found& f) { return sum + f.size; });
}

FolderWalker::WalkError FolderWalker::WalkError::notAFile(std::string path) {
  const std::string description = path + " is not a file or folder that can be sent.";
  return WalkError(Kind::notAFile, std::move(path), description);
}

FolderWalker::WalkError FolderWalker::WalkError::cannotRead(std::string path) {
  const std::string description = path + " could not be read.";
  return WalkError(Kind::cannotRead, std::move(path), description);
}

const std::set<std::string, std::less<>>& FolderWalker::ignoredNames() {
  static const std::set<std::string, std::less<>> names{
      ".DS_Store", "Thumbs.db",  "desktop.ini",    ".Spotlight-V100",
      ".Trashes",  ".fseventsd", ".TemporaryItems"};
  return names;
}

bool FolderWalker::isIgnored(std::string_view name) {
  return ignoredNames().count(name) > 0 || name.substr(0, 2) == "._";
}

std::optional<std::string> FolderWalker::volumeName(const fs::path& path, const Volumes& volumes) {
  return volumes.volumeName(path);
}

FolderWalker::Result FolderWalker::walk(const fs::path& handedOver, const Volumes& volumes) {
  const std::string path = handedOver.string();
  // What the person handed over is looked at as it is: a link handed over
  // is neither a folder nor a regular file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throwCannotLookAt(path, errno);

  const fs::path base = standardized(handedOver);
  const std::string name = base.filename().string();
  Result result;
  result.volumeName = volumeName(handedOver, volumes);

  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode)) throw WalkError::notAFile(path);
    result.files.push_back(foundFor(name, st));
    return result;
  }

  UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) throw WalkError::cannotRead(path);
  result.isFolder = true;
  list(std::move(folder), name + "/", base.string(), result.files);
  // In the order people see names in, by each path's sort key: a folder of
  // many files costs one key a file, not a collation at every step.
  std::vector<std::string> keys;
  keys.reserve(result.files.size());
  for (const Found& f : result.files) keys.push_back(localizedStandardSortKey(f.relativePath));
  std::vector<std::size_t> order(result.files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<Found> sorted;
  sorted.reserve(order.size());
  for (const std::size_t i : order) sorted.push_back(std::move(result.files[i]));
  result.files = std::move(sorted);
  return result;
}

}  // namespace trov
