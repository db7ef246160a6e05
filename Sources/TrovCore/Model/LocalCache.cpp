/*
 * Adds up the disk space a list of places takes, empties them on request and words the results for
 * the person. The list comes from applicationPlaces; measure and evict walk it and both take their
 * figures from size, so held and freed bytes are counted the same way. Entries that are in use or
 * fail to go are named in Freed::left, which describe turns into a sentence.
 */
#include "TrovCore/Model/LocalCache.hpp"

#include <sys/stat.h>

#include "TrovCore/Model/Format.hpp"

namespace fs = std::filesystem;

namespace trov::LocalCache {

namespace {

// Blocks are counted in units of 512 bytes, whatever the file system's own block size: 8 blocks
// are 4096 bytes.
std::int64_t fileSize(const struct stat& info) {
  // The allocated size, so a sparse file counts what it really takes.
  return static_cast<std::int64_t>(info.st_blocks) * 512;
}

// A path ending in a slash has an empty filename, so the name comes from its parent: "/a/b/" gives
// "b", which can then match a keep entry.
std::string lastComponent(const fs::path& path) {
  return path.has_filename() ? path.filename().string() : path.parent_path().filename().string();
}

}  // namespace

std::int64_t size(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  if (!S_ISDIR(info.st_mode)) return fileSize(info);
  std::int64_t total = 0;
  visitTree(path, [&](const fs::path&, const struct stat& entry) {
    if (S_ISREG(entry.st_mode)) total += fileSize(entry);
  });
  return total;
}

Report measure(const std::vector<Place>& places) {
  Report report;
  for (const auto& place : places) {
    const std::int64_t bytes = size(place.path);
    if (bytes > 0) report.lines.push_back({place.name, bytes});
  }
  return report;
}

Freed evict(const std::vector<Place>& places, const std::function<bool(const fs::path&)>& inUse) {
  Freed freed;
  for (const auto& place : places) {
    struct stat info {};
    if (::stat(place.path.c_str(), &info) != 0) continue;
    // Entries are gathered before the first removal, because it is unspecified whether a directory
    // iterator notices changes made while it runs.
    std::vector<fs::path> candidates;
    if (S_ISDIR(info.st_mode)) {
      std::error_code ec;
      for (fs::directory_iterator it(place.path, ec); !ec && it != fs::directory_iterator();
           it.increment(ec)) {
        candidates.push_back(it->path());
      }
    } else {
      candidates.push_back(place.path);
    }
    for (const auto& candidate : candidates) {
      const std::string name = lastComponent(candidate);
      // Tested before inUse, so a kept entry is passed over silently and does not appear in left.
      if (place.keep.count(name)) continue;
      if (inUse(candidate)) {
        freed.left.push_back(name);
        continue;
      }
      // Removing a symbolic link frees nothing of what it points at.
      const bool isLink = fs::is_symlink(fs::symlink_status(candidate));
      // Measured before the removal, as nothing is left to measure afterwards, and added only if
      // remove_all reports no error. The link check is needed because size follows a link and
      // would credit its target's bytes.
      const std::int64_t bytes = isLink ? 0 : size(candidate);
      std::error_code ec;
      fs::remove_all(candidate, ec);
      if (ec) {
        freed.left.push_back(name);
      } else {
        freed.bytes += bytes;
      }
    }
  }
  return freed;
}

std::vector<Place> applicationPlaces(const Folders& folders, std::string_view bundleID,
                                     const fs::path& currentLog) {
  std::vector<Place> places;
  // Only a plain folder name: an empty or odd identifier must never make the
  // whole cache folder, or one above it, a place to empty.
  if (!bundleID.empty() && bundleID != "." && bundleID != ".." &&
      bundleID.find('/') == std::string_view::npos) {
    places.push_back(Place{"Cached by the system", folders.caches(bundleID), {}});
  }
  // A bare "a.log" has no parent path and adds no place; "/logs/a.log" adds "/logs" and keeps
  // "a.log".
  if (currentLog.has_filename() && currentLog.has_parent_path()) {
    places.push_back(Place{"Old logs", currentLog.parent_path(), {currentLog.filename().string()}});
  }
  return places;
}

std::int64_t Report::total() const {
  std::int64_t sum = 0;
  // Lines hold raw byte counts, so rounding for display happens once, on the sum.
  for (const auto& line : lines) sum += line.bytes;
  return sum;
}

std::string Report::describe() const {
  if (isEmpty()) return "Trov is holding nothing on this computer.";
  return "Trov is holding " + Format::bytes(total()) + " on this computer.";
}

std::string Freed::describe() const {
  std::string text =
      bytes < 1 ? "There was nothing to free." : "Freed " + Format::bytes(bytes) + ".";
  // One entry is named; from two on only their number is given, which keeps the sentence short.
  if (left.size() == 1) {
    text += " " + left.front() + " is still in use, so it was left alone.";
  } else if (left.size() > 1) {
    text += " " + Format::count(static_cast<std::int64_t>(left.size()), "file") +
            " are still in use, so they were left alone.";
  }
  return text;
}

}  // namespace trov::LocalCache
