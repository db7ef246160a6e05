#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trov {

// One line of a mountinfo table: where a file system is mounted and what
// it is.
struct MountEntry {
  int id = 0;                  // unique in the table while mounted
  std::filesystem::path root;  // the folder of the file system seen here; "/" unless a bind mount
  std::filesystem::path mountPath;
  unsigned major = 0;
  unsigned minor = 0;
  std::string fsType;
  std::string source;  // the device or the file system's own name
};

// How big a volume is and how much of it is free, in bytes.
struct VolumeCapacity {
  std::int64_t total = 0;
  std::int64_t available = 0;  // free to this user
  bool operator==(const VolumeCapacity&) const = default;
};

// What the system says about one mounted volume.
struct VolumeFacts {
  std::string name{};                 // its label, else its mount folder's name
  std::optional<std::string> uuid{};  // the file system's UUID
  bool removable = false;             // the disk says so, or it is mounted below a removable root
  bool ejectable = false;             // on a USB or MMC bus
  bool local = false;                 // on a block device of this computer
  bool root = false;                  // the root file system
  bool operator==(const VolumeFacts&) const = default;
};

// Reads the lines of a mountinfo table (proc(5)); lines it cannot read are
// passed over. Escaped blanks, tabs, line feeds and backslashes are decoded.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The volumes files lie on, read from the kernel's mountinfo table and the
// udev folder of file-system UUIDs. Both places can be moved for tests.
//
// A volume counts as removable (a drive, a card) when it is mounted below
// one of the removable roots (/media, /run/media and /mnt, where desktops
// and people mount them), or when its disk is removable or sits on a USB or
// MMC bus (sysfs); every other mount is one of the machine's own disks and
// has no name here.
class Volumes {
 public:
  explicit Volumes(std::filesystem::path mountInfo = "/proc/self/mountinfo",
                   std::filesystem::path uuidFolder = "/dev/disk/by-uuid",
                   std::vector<std::filesystem::path> removableRoots = {"/media", "/run/media",
                                                                        "/mnt"},
                   std::filesystem::path sysfs = "/sys");

  static const Volumes& system();

  // Every mount in the table, in its order; empty when it cannot be read.
  std::vector<MountEntry> mounts() const;

  // Whether a mount is a removable volume (removable or ejectable). The one
  // rule for what counts as a drive.
  bool isRemovable(const MountEntry& mount) const;

  // Whether a mount can be a volume at all: a whole file system on a device
  // (no pseudo file system, no bind mount of a folder) outside the system's
  // own folders.
  bool isVolume(const MountEntry& mount) const;

  // The facts of a mount, read afresh.
  VolumeFacts facts(const MountEntry& mount) const;

  // The mount that holds `path`: the deepest mount path that is `path` or
  // one of its parents, after resolving links; the later of two mounts on
  // one path, which hides the earlier.
  std::optional<MountEntry> mountOf(const std::filesystem::path& path) const;

  // Whether a FUSE file system is mounted right at `folder` (the path as
  // given, not resolved).
  bool fuseMountedAt(const std::filesystem::path& folder) const;

  // The name of the removable volume that holds `path`: the last component
  // of its mount path. Absent for the machine's own disks and when the
  // table cannot be read.
  std::optional<std::string> volumeName(const std::filesystem::path& path) const;

  // The file-system UUID of the volume that holds `path`, from the udev
  // links to its device; absent when it has none or it cannot be read.
  std::optional<std::string> volumeUUID(const std::filesystem::path& path) const;

  // The size and free space of the file system that holds `path`
  // (statvfs); absent when it cannot be read.
  static std::optional<VolumeCapacity> capacity(const std::filesystem::path& path);

 private:
  std::filesystem::path mountInfo_;
  std::filesystem::path uuidFolder_;
  std::vector<std::filesystem::path> removableRoots_;
  std::filesystem::path sysfs_;

  bool belowRemovableRoot(const MountEntry& mount) const;
  std::optional<std::string> linkNaming(const std::filesystem::path& folder,
                                        const MountEntry& mount) const;
};

}  // namespace trov
