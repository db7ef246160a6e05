/*
 * Follows mounts from table to report. Literal mount tables go through parseMountInfo and
 * diffMounts, a made-up sysfs tree feeds Volumes::facts, and MountWatch is run against real mounts
 * in a private namespace. The watch reports through a queue that the test drives with runUntil, so
 * the callback's results are collected in one vector and examined between runs.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>

#include "Platform/VolumeEvents.hpp"
#include "Platform/Volumes.hpp"
#include "Support/MountNamespace.hpp"
#include "Support/TempDir.hpp"

namespace trov::test {
namespace {

namespace fs = std::filesystem;

// Keeps the order of the entries, since the rows below compare whole lists.
std::vector<fs::path> paths(const std::vector<MountEntry>& entries) {
  std::vector<fs::path> out;
  for (const auto& e : entries) out.push_back(e.mountPath);
  return out;
}

// A line holds the mount's id, its parent's id, the device, the root within the file system, the
// mount path and options. After any optional fields and a lone "-" come the type, the source and
// the superblock's options.
const char* baseTable =
    "21 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
    "22 21 0:5 / /proc rw - proc proc rw\n"
    "23 21 0:21 / /sys rw - sysfs sysfs rw\n"
    "24 21 254:2 / /boot rw - ext4 /dev/vda2 rw\n";

TEST(MountChanges, DiffsTablesByMountAndTellsVolumesFromTheRest) {
  // The flags in volumes match the mounted paths by position, so both lists have the same length.
  struct Row {
    const char* name;
    std::string after;
    std::vector<fs::path> mounted, unmounted;
    std::vector<bool> volumes;  // of the mounted ones
  };
  const std::string base = baseTable;
  // Mounts are told apart by id, not by path: in the last row /boot has the same device and path
  // but id 96 in place of 24, so it counts as both unmounted and mounted. "\\040" is the table's
  // octal escape for a blank.
  const std::vector<Row> rows = {
      {"nothing changed", base, {}, {}, {}},
      {"a card with a blank in its name",
       base + "90 21 8:17 / /run/media/ann/NIKON\\040D850 rw,nosuid - vfat /dev/sdb1 rw\n",
       {"/run/media/ann/NIKON D850"},
       {},
       {true}},
      {"pseudo file systems, a bind mount of a folder and the system's folders",
       base + "91 21 0:50 / /media/ram rw - tmpfs tmpfs rw\n"
              "92 21 0:51 / /mnt/fuse rw - fuse.sshfs host:/x rw\n"
              "93 21 254:1 /srv/data /media/data rw - ext4 /dev/vda1 rw\n"
              "94 21 254:3 / /run/lock/x rw - ext4 /dev/vda3 rw\n"
              "95 21 254:4 / /srv/disk rw - ext4 /dev/vda4 rw\n",
       {"/media/ram", "/mnt/fuse", "/media/data", "/run/lock/x", "/srv/disk"},
       {},
       {false, false, false, false, true}},
      {"gone, and mounted again on the same path as a new mount",
       "21 1 254:1 / / rw - ext4 /dev/vda1 rw\n"
       "22 21 0:5 / /proc rw - proc proc rw\n"
       "23 21 0:21 / /sys rw - sysfs sysfs rw\n"
       "96 21 254:2 / /boot rw - ext4 /dev/vda2 rw\n",
       {"/boot"},
       {"/boot"},
       {false}},
  };
  // The paths that do not exist are no obstacle, as isVolume gets its entries from the rows. Lying
  // below one of the listed folders does not decide: /media/ram is no volume, while /srv/disk,
  // outside them all, is one.
  const Volumes volumes("/nonexistent", "/nonexistent", {"/media", "/run/media", "/mnt"},
                        "/nonexistent");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto changes = diffMounts(parseMountInfo(base), parseMountInfo(row.after));
    EXPECT_EQ(paths(changes.mounted), row.mounted);
    EXPECT_EQ(paths(changes.unmounted), row.unmounted);
    std::vector<bool> volumeFlags;
    for (const auto& m : changes.mounted) volumeFlags.push_back(volumes.isVolume(m));
    EXPECT_EQ(volumeFlags, row.volumes);
  }
  // The root field is unescaped like the mount path. A root other than "/" marks a bind mount of a
  // folder.
  const auto bind =
      parseMountInfo("93 21 254:1 /srv/my\\040data /media/data rw - ext4 /dev/vda1 rw");
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0].id, 93);
  EXPECT_EQ(bind[0].root, "/srv/my data");
}

// A sysfs tree as the kernel lays it out for a USB stick, an SD card in a
// laptop's reader, an internal disk and a loop device.
TEST(VolumeFacts, ReadFromSysfsAndTheUdevLinks) {
  TempDir root;
  const fs::path sys = root / "sys";
  // Builds one device: its folder, the removable flag, and the dev/block link that leads from
  // "major:minor" to the folder. The kernel keeps the flag on the whole disk, so for a partition
  // flagFolder is the parent, and the lookup has to climb from sdb1 to sdb to find it.
  const auto device = [&](const std::string& number, const std::string& folder,
                          const std::string& flagFolder, const std::string& flag) {
    fs::create_directories(sys / folder);
    root.write("sys/" + flagFolder + "/removable", flag);
    fs::create_directories(sys / "dev/block");
    fs::create_symlink(sys / folder, sys / "dev/block" / number);
  };
  device("8:17", "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host0/block/sdb/sdb1",
         "devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host0/block/sdb", "1\n");
  // The flag is 0 for a card in a reader, yet the row below expects it to be ejectable, so the
  // flag alone cannot settle that.
  device("179:1", "devices/platform/mmc0/mmc0:0001/block/mmcblk0/mmcblk0p1",
         "devices/platform/mmc0/mmc0:0001/block/mmcblk0", "0\n");
  device("259:1", "devices/pci0000:00/nvme/nvme0/nvme0n1/nvme0n1p1",
         "devices/pci0000:00/nvme/nvme0/nvme0n1", "0\n");
  device("7:0", "devices/virtual/block/loop0", "devices/virtual/block/loop0", "0\n");
  root.write("dev/sdb1", "");
  root.write("dev/mmcblk0p1", "");
  fs::create_directories(root / "disk/by-uuid");
  fs::create_directories(root / "disk/by-label");
  fs::create_symlink(root / "dev/sdb1", root / "disk/by-uuid/1234-ABCD");
  // udev writes a blank in a label as \x20; the expected name has it decoded.
  fs::create_symlink(root / "dev/sdb1", root / "disk/by-label/NIKON\\x20D850");
  fs::create_symlink(root / "dev/mmcblk0p1", root / "disk/by-uuid/5678-EF01");

  // The type is vfat for every entry, even the network share, so it cannot be what tells the share
  // from a local disk.
  const auto entry = [&](unsigned major, unsigned minor, const std::string& path,
                         const std::string& source) {
    return MountEntry{.id = 1,
                      .root = "/",
                      .mountPath = path,
                      .major = major,
                      .minor = minor,
                      .fsType = "vfat",
                      .source = source};
  };
  // Only /media is a removable root here. The stick at /srv/stick is therefore removable through
  // its flag, and the loop device, whose flag is 0, through its mount path. The label folder is
  // not passed in and has to be found from the by-uuid path.
  const Volumes volumes("/nonexistent", root / "disk/by-uuid", {"/media"}, sys);
  struct Row {
    const char* name;
    MountEntry mount;
    VolumeFacts facts;
  };
  // Members a row leaves out keep their defaults. Without a label the name is the last part of the
  // mount path, which is empty for "/".
  const std::vector<Row> rows = {
      {"USB stick with a label",
       entry(8, 17, "/srv/stick", (root / "dev/sdb1").string()),
       {.name = "NIKON D850",
        .uuid = "1234-ABCD",
        .removable = true,
        .ejectable = true,
        .local = true}},
      {"SD card",
       entry(179, 1, "/run/media/ann/CARD", (root / "dev/mmcblk0p1").string()),
       {.name = "CARD", .uuid = "5678-EF01", .ejectable = true, .local = true}},
      {"internal disk", entry(259, 1, "/home", "/dev/nvme0n1p1"), {.name = "home", .local = true}},
      {"the root", entry(259, 1, "/", "/dev/nvme0n1p1"), {.name = "", .local = true, .root = true}},
      {"a loop device below a removable root",
       entry(7, 0, "/media/IMAGE", "/dev/loop0"),
       {.name = "IMAGE", .removable = true, .local = true}},
      {"a network share",
       entry(0, 60, "/media/share", "server:/share"),
       {.name = "share", .removable = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(volumes.facts(row.mount), row.facts);
    // Either fact is enough: the SD card is ejectable but not removable and still counts, while
    // the internal disk has neither.
    EXPECT_EQ(volumes.isRemovable(row.mount), row.facts.removable || row.facts.ejectable);
  }
}

TEST(MountWatch, SeesRealMountsAndUnmountsInAPrivateNamespace) {
  // Gives a reason when the system refuses the namespace, and the test is then skipped, not
  // failed.
  if (const auto why = enterPrivateMountNamespace()) GTEST_SKIP() << *why;
  TempDir dir;
  const fs::path a = dir / "a";
  fs::create_directories(a);
  ::mount("tmpfs", a.c_str(), "tmpfs", 0, "size=1m");  // before the watch: not told

  ManualClock clock;
  ManualMainQueue queue(clock);
  std::vector<MountChanges> told;
  // The table as it stands now is the baseline, so the mount at a is not reported, though its
  // later unmount is.
  MountWatch watch(queue, [&](const MountChanges& c) { told.push_back(c); });
  ASSERT_TRUE(watch.watching());

  const fs::path b = dir / "b";
  fs::create_directories(b);
  ASSERT_EQ(::mount("tmpfs", b.c_str(), "tmpfs", 0, "size=1m"), 0);
  ASSERT_TRUE(queue.runUntil([&] { return told.size() == 1; }));
  EXPECT_EQ(paths(told[0].mounted), std::vector<fs::path>{b});
  EXPECT_EQ(told[0].mounted[0].fsType, "tmpfs");
  EXPECT_TRUE(told[0].unmounted.empty());

  ASSERT_EQ(::umount(b.c_str()), 0);
  ASSERT_EQ(::umount(a.c_str()), 0);
  // Both unmounts may come in one report or in two, so the paths are counted, not the reports.
  ASSERT_TRUE(queue.runUntil([&] {
    std::size_t gone = 0;
    for (const auto& c : told) gone += c.unmounted.size();
    return gone == 2;
  }));
  std::vector<fs::path> gone;
  // Report 0 was the mount of b; whatever follows may hold only unmounts.
  for (std::size_t i = 1; i < told.size(); ++i) {
    EXPECT_TRUE(told[i].mounted.empty());
    for (const auto& p : paths(told[i].unmounted)) gone.push_back(p);
  }
  std::sort(gone.begin(), gone.end());
  EXPECT_EQ(gone, (std::vector<fs::path>{a, b}));
}

TEST(MountWatch, AnUnreadableTableTellsNothing) {
  ManualClock clock;
  ManualMainQueue queue(clock);
  MountWatch watch(
      queue, [](const MountChanges&) {}, "/nonexistent/mountinfo");
  EXPECT_FALSE(watch.watching());
}

}  // namespace
}  // namespace trov::test
