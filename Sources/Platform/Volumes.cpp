#include "Platform/Volumes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "Platform/Files.hpp"

namespace fs = std::filesystem;

namespace trov {

namespace {

// mountinfo writes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape(std::string_view field) {
  const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && isOctal(field[i + 1]) &&
        isOctal(field[i + 2]) && isOctal(field[i + 3])) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += field[i];
  }
  return out;
}

bool isBelow(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

std::vector<MountEntry> parseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    // id parent major:minor root mount-path options [optional...] - type source super
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string f; fields >> f;) parts.push_back(f);
    size_t dash = 0;
    for (size_t i = 6; i < parts.size(); ++i) {
      if (parts[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0) continue;
    MountEntry entry;
    if (std::sscanf(parts[2].c_str(), "%u:%u", &entry.major, &entry.minor) != 2) continue;
    entry.mountPath = unescape(parts[4]);
    entry.fsType = dash + 1 < parts.size() ? parts[dash + 1] : "";
    entry.source = dash + 2 < parts.size() ? unescape(parts[dash + 2]) : "";
    out.push_back(std::move(entry));
  }
  return out;
}

Volumes::Volumes(fs::path mountInfo, fs::path uuidFolder, std::vector<fs::path> removableRoots)
    : mountInfo_(std::move(mountInfo)),
      uuidFolder_(std::move(uuidFolder)),
      removableRoots_(std::move(removableRoots)) {}

const Volumes& Volumes::system() {
  static const Volumes volumes;
  return volumes;
}

std::optional<MountEntry> Volumes::mountOf(const fs::path& path) const {
  const auto text = readFile(mountInfo_);
  if (!text) return std::nullopt;
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) resolved = fs::absolute(path).lexically_normal();
  std::optional<MountEntry> best;
  size_t bestDepth = 0;
  for (auto& entry : parseMountInfo(*text)) {
    if (!isBelow(resolved, entry.mountPath)) continue;
    const size_t depth =
        static_cast<size_t>(std::distance(entry.mountPath.begin(), entry.mountPath.end()));
    // A later mount on the same path hides the earlier one.
    if (!best || depth >= bestDepth) {
      bestDepth = depth;
      best = std::move(entry);
    }
  }
  return best;
}

std::optional<std::string> Volumes::volumeName(const fs::path& path) const {
  const auto mount = mountOf(path);
  if (!mount) return std::nullopt;
  const bool removable =
      std::any_of(removableRoots_.begin(), removableRoots_.end(), [&](const fs::path& root) {
        return mount->mountPath != root && isBelow(mount->mountPath, root);
      });
  if (!removable) return std::nullopt;
  const std::string name = mount->mountPath.filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> Volumes::volumeUUID(const fs::path& path) const {
  const auto mount = mountOf(path);
  if (!mount) return std::nullopt;
  std::error_code ec;
  const fs::path source = fs::weakly_canonical(mount->source, ec);
  for (fs::directory_iterator it(uuidFolder_, ec), end; !ec && it != end; it.increment(ec)) {
    // The udev link points at the device node; a device number that matches
    // the mount's is as good as the same path.
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        ::major(st.st_rdev) == mount->major && ::minor(st.st_rdev) == mount->minor) {
      return it->path().filename().string();
    }
    std::error_code linkError;
    const fs::path target = fs::weakly_canonical(it->path(), linkError);
    if (!linkError && !mount->source.empty() && target == source)
      return it->path().filename().string();
  }
  return std::nullopt;
}

std::optional<VolumeCapacity> Volumes::capacity(const fs::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  const auto unit = static_cast<std::int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
  return VolumeCapacity{.total = static_cast<std::int64_t>(fs.f_blocks) * unit,
                        .available = static_cast<std::int64_t>(fs.f_bavail) * unit};
}

}  // namespace trov
