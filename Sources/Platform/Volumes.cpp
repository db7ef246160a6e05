/*
 * Answers questions about mounted file systems from the mountinfo table, sysfs and the udev link
 * folders. Path queries go through mountOf, which picks one entry from a fresh reading of the
 * table; facts, isRemovable and linkNaming then work on that entry. Nothing read is cached, so two
 * calls in a row may see different tables. The folder tests compare paths by component and do not
 * touch the disk.
 */
#include "Platform/Volumes.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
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
    // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank. A backslash without three octal digits after
    // it is copied as it stands.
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

// Compares whole components, so "/media/card" is below "/media" but "/mediaset" is not. A path
// counts as below itself. Links and ".." are not resolved, so callers pass paths already in their
// final form.
bool isBelow(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// udev writes a blank and other unsafe bytes in link names as \xHH.
std::string decodeLinkName(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' &&
        std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      // "\x20" becomes a blank. Both digits were checked above, so stoi cannot throw here.
      out += static_cast<char>(std::stoi(name.substr(i + 2, 2), nullptr, 16));
      i += 3;
      continue;
    }
    out += name[i];
  }
  return out;
}

// Folders where the system mounts its own file systems.
bool isSystemFolder(const fs::path& path) {
  // "/run" also covers "/run/media", which is why isVolume asks about the removable roots first.
  static const fs::path folders[] = {"/boot", "/efi", "/proc", "/sys", "/dev", "/run", "/snap"};
  return std::any_of(std::begin(folders), std::end(folders),
                     [&](const fs::path& folder) { return isBelow(path, folder); });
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
    // The number of optional fields varies, so the separator is searched for from index 6, the
    // first place it can stand after the six fixed fields. A dash found there also proves that
    // parts[0] to parts[5] exist; 0 means none was found.
    for (size_t i = 6; i < parts.size(); ++i) {
      if (parts[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0) continue;
    MountEntry entry;
    try {
      entry.id = std::stoi(parts[0]);
    } catch (const std::exception&) {
      continue;
    }
    entry.root = unescape(parts[3]);
    if (std::sscanf(parts[2].c_str(), "%u:%u", &entry.major, &entry.minor) != 2) continue;
    entry.mountPath = unescape(parts[4]);
    // The type and source follow the separator, so their places are counted from it. A line that
    // ends early leaves them empty and is still kept.
    entry.fsType = dash + 1 < parts.size() ? parts[dash + 1] : "";
    entry.source = dash + 2 < parts.size() ? unescape(parts[dash + 2]) : "";
    out.push_back(std::move(entry));
  }
  return out;
}

Volumes::Volumes(fs::path mountInfo, fs::path uuidFolder, std::vector<fs::path> removableRoots,
                 fs::path sysfs)
    : mountInfo_(std::move(mountInfo)),
      uuidFolder_(std::move(uuidFolder)),
      removableRoots_(std::move(removableRoots)),
      sysfs_(std::move(sysfs)) {}

const Volumes& Volumes::system() {
  // Built on the first call, with the default places, and shared by all callers for the rest of
  // the run.
  static const Volumes volumes;
  return volumes;
}

std::vector<MountEntry> Volumes::mounts() const {
  const auto text = readFile(mountInfo_);
  return text ? parseMountInfo(*text) : std::vector<MountEntry>{};
}

bool Volumes::fuseMountedAt(const fs::path& folder) const {
  const auto wanted = folder.lexically_normal();
  const auto all = mounts();
  return std::any_of(all.begin(), all.end(), [&](const MountEntry& mount) {
    // The prefix takes in "fuseblk" and subtypes such as "fuse.sshfs" as well as plain "fuse".
    return mount.mountPath == wanted && mount.fsType.starts_with("fuse");
  });
}

bool Volumes::belowRemovableRoot(const MountEntry& mount) const {
  return std::any_of(removableRoots_.begin(), removableRoots_.end(), [&](const fs::path& root) {
    // The root itself does not count: with "/mnt" as a root, a file system mounted at "/mnt/card"
    // is below it, one mounted at "/mnt" is not.
    return mount.mountPath != root && isBelow(mount.mountPath, root);
  });
}

bool Volumes::isRemovable(const MountEntry& mount) const {
  const auto f = facts(mount);
  return f.removable || f.ejectable;
}

bool Volumes::isVolume(const MountEntry& mount) const {
  // A root other than "/" marks a mount that shows only a folder of its file system.
  if (mount.source.rfind("/dev/", 0) != 0 || mount.root != "/") return false;
  return belowRemovableRoot(mount) || !isSystemFolder(mount.mountPath);
}

VolumeFacts Volumes::facts(const MountEntry& mount) const {
  VolumeFacts out;
  out.root = mount.mountPath == "/";
  // A real block device; btrfs shows an anonymous device number instead.
  out.local = mount.major != 0 || mount.source.rfind("/dev/", 0) == 0;
  out.removable = belowRemovableRoot(mount);
  if (mount.major != 0) {
    // The block device's folder; a partition's disk is its parent, and the
    // flag sits on the disk.
    std::error_code ec, rootError;
    // The entries in dev/block are links into the device tree. Both paths are made canonical so
    // that isBelow can compare them and the walk up through the parents is sure to meet sys and
    // end.
    const fs::path sys = fs::canonical(sysfs_, rootError);
    const fs::path device = fs::canonical(
        sysfs_ / "dev/block" / (std::to_string(mount.major) + ":" + std::to_string(mount.minor)),
        ec);
    if (!ec && !rootError && isBelow(device, sys)) {
      // The nearest "removable" file decides: a partition such as sdb1 has none, so its disk sdb
      // is asked. A 0 ends the walk too, but does not undo a true value that came from the
      // removable roots.
      for (fs::path folder = device; folder != sys; folder = folder.parent_path()) {
        if (const auto flag = readFile(folder / "removable")) {
          if (!flag->empty() && (*flag)[0] == '1') out.removable = true;
          break;
        }
      }
      // The bus shows in the device's path, as a component such as "usb1" or "mmc0".
      for (const auto& part : device.lexically_relative(sys)) {
        const std::string p = part.string();
        if (p.rfind("usb", 0) == 0 || p.rfind("mmc", 0) == 0) out.ejectable = true;
      }
    }
  }
  out.uuid = linkNaming(uuidFolder_, mount);
  const auto label = linkNaming(uuidFolder_.parent_path() / "by-label", mount);
  // For the root file system without a label the name is empty, since "/" has no last component.
  out.name = label && !label->empty() ? *label : mount.mountPath.filename().string();
  return out;
}

std::optional<MountEntry> Volumes::mountOf(const fs::path& path) const {
  std::error_code ec;
  // Only the part of the path that exists has its links resolved, so a file yet to be created can
  // be asked about. If resolving fails, the path is merely tidied as text.
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) resolved = fs::absolute(path).lexically_normal();
  std::optional<MountEntry> best;
  size_t bestDepth = 0;
  for (auto& entry : mounts()) {
    if (!isBelow(resolved, entry.mountPath)) continue;
    // Counts components, the leading "/" included: "/" has depth 1 and "/media/card" depth 3.
    // Every candidate is a parent of the same path, so equal depth means the same mount path.
    const size_t depth =
        static_cast<size_t>(std::distance(entry.mountPath.begin(), entry.mountPath.end()));
    // A later mount on the same path hides the earlier one.
    if (!best || depth >= bestDepth) {
      bestDepth = depth;
      // The vector belongs to this loop alone, so its entry can be moved out.
      best = std::move(entry);
    }
  }
  return best;
}

std::optional<std::string> Volumes::volumeName(const fs::path& path) const {
  const auto mount = mountOf(path);
  if (!mount || !isRemovable(*mount)) return std::nullopt;
  // The mount folder's name, not the label that facts prefers, so the two may differ for one
  // volume.
  const std::string name = mount->mountPath.filename().string();
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> Volumes::volumeUUID(const fs::path& path) const {
  const auto mount = mountOf(path);
  if (!mount) return std::nullopt;
  return linkNaming(uuidFolder_, *mount);
}

// The name of the udev link in `folder` that leads to the mount's device.
std::optional<std::string> Volumes::linkNaming(const fs::path& folder,
                                               const MountEntry& mount) const {
  std::error_code ec;
  const fs::path source = fs::weakly_canonical(mount.source, ec);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // The udev link points at the device node; a device number that matches
    // the mount's is as good as the same path.
    struct stat st {};
    // stat follows the link, so st_rdev is the number of the device node itself. A mount with an
    // anonymous number, as btrfs has, finds no match here and is left to the path comparison
    // below.
    if (::stat(it->path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) &&
        ::major(st.st_rdev) == mount.major && ::minor(st.st_rdev) == mount.minor) {
      return decodeLinkName(it->path().filename().string());
    }
    std::error_code linkError;
    const fs::path target = fs::weakly_canonical(it->path(), linkError);
    if (!linkError && !mount.source.empty() && target == source)
      return decodeLinkName(it->path().filename().string());
  }
  return std::nullopt;
}

std::optional<VolumeCapacity> Volumes::capacity(const fs::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
  // statvfs counts blocks in units of f_frsize; f_bsize steps in where that is 0. With a unit of
  // 4096, 1000 blocks make 4,096,000 bytes. f_bavail leaves out the blocks reserved for privileged
  // users.
  const auto unit = static_cast<std::int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
  return VolumeCapacity{.total = static_cast<std::int64_t>(fs.f_blocks) * unit,
                        .available = static_cast<std::int64_t>(fs.f_bavail) * unit};
}

}  // namespace trov
