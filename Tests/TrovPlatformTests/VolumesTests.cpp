/*
 * Tests Volumes on written tables and on the live system. A lookup goes from a path to the mount
 * that holds it, then to a name, or through the mount's source and the by-uuid links to an
 * identifier. Capacity is measured on a small file system that a forked child mounts for itself,
 * with the figures sent back over a pipe.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "Platform/Volumes.hpp"
#include "Support/TempDir.hpp"

using namespace trov;
namespace fs = std::filesystem;

TEST(Volumes, ReadsMountInfoLinesWithEscapesAndOptionalFields) {
  // The second line has two optional fields and the others none, so the type has to be found after
  // the "-", not at a fixed position. The malformed line is skipped: four lines give three
  // entries.
  const auto entries = parseMountInfo(
      "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
      "91 27 8:17 / /media/ann/My\\040Card rw,nosuid shared:45 master:1 - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "92 27 0:50 / /run/user/1000 rw - tmpfs tmpfs rw\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].mountPath, "/media/ann/My Card");
  EXPECT_EQ(entries[1].major, 8u);
  EXPECT_EQ(entries[1].minor, 17u);
  EXPECT_EQ(entries[1].fsType, "vfat");
  EXPECT_EQ(entries[1].source, "/dev/sdb1");
  EXPECT_EQ(entries[2].fsType, "tmpfs");
}

TEST(Volumes, NamesAndIdentifiesTheRemovableVolumeOfAPath) {
  test::TempDir root;
  const fs::path media = root / "media";
  root.write("media/CARD_A/DCIM/a.jpg", "a");
  root.write("media/CARD_B/x", "b");
  root.write("dev/sdb1", "");
  root.write("dev/sdc1", "");
  fs::create_directories(root / "by-uuid");
  // The link target is relative to by-uuid and has to be resolved before it can match the source
  // in the table.
  fs::create_symlink("../dev/sdb1", root / "by-uuid/1234-ABCD");
  fs::create_symlink("../dev/sdc1", root / "by-uuid/5678-EF01");
  // The mount on the media folder comes last but also contains the cards' paths, so the deepest
  // mount has to win over the latest line. Among mounts on the same path the later one wins:
  // /dev/old has no by-uuid link, so finding 5678-EF01 proves the second was chosen.
  root.write("mountinfo",
             "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
             "90 27 8:17 / " +
                 (media / "CARD_A").string() + " rw - vfat " + (root / "dev/sdb1").string() +
                 " rw\n"
                 // A second card mounted over the first hides it.
                 "93 27 8:33 / " +
                 (media / "CARD_B").string() +
                 " rw - vfat /dev/old rw\n"
                 "94 27 8:33 / " +
                 (media / "CARD_B").string() + " rw - vfat " + (root / "dev/sdc1").string() +
                 " rw\n"
                 "95 27 0:60 / " +
                 media.string() + " rw - tmpfs tmpfs rw\n");
  const Volumes volumes(root / "mountinfo", root / "by-uuid", {media});

  EXPECT_EQ(volumes.volumeName(media / "CARD_A/DCIM/a.jpg"), "CARD_A");
  EXPECT_EQ(volumes.volumeUUID(media / "CARD_A/DCIM"), "1234-ABCD");
  EXPECT_EQ(volumes.volumeUUID(media / "CARD_B"), "5678-EF01");
  // The removable root itself, and the machine's own disk, have no name.
  EXPECT_EQ(volumes.volumeName(media), std::nullopt);
  EXPECT_EQ(volumes.volumeName("/etc"), std::nullopt);
  EXPECT_EQ(volumes.volumeUUID("/etc"), std::nullopt);
  // No deeper mount holds /etc, so the root mount answers.
  EXPECT_EQ(volumes.mountOf("/etc")->mountPath, "/");

  // A missing table gives no mounts and no exception, so even "/" has none.
  const Volumes unreadable(root / "no-such-file", root / "by-uuid", {media});
  EXPECT_EQ(unreadable.volumeName(media / "CARD_A"), std::nullopt);
  EXPECT_EQ(unreadable.mountOf("/"), std::nullopt);
}

TEST(Volumes, TheRunningSystemHasARoot) {
  const auto mount = Volumes::system().mountOf("/");
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->mountPath, "/");
  EXPECT_EQ(Volumes::system().volumeName("/"), std::nullopt);
}

// A tmpfs of a known size, mounted in a mount namespace of a child process
// so that nothing is left behind: its capacity and its free space after a
// write are what statvfs says.
TEST(Volumes, CapacityOfAFileSystemTheTestMounts) {
  test::TempDir root;
  EXPECT_EQ(Volumes::capacity(root / "missing"), std::nullopt);
  // The child only makes system calls: other threads of this process may
  // hold the allocator's locks at the fork.
  const fs::path file = root / "one-mebibyte";
  const std::string mebibyte(1 << 20, 'x');
  int pipe[2];
  ASSERT_EQ(::pipe(pipe), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe[0]);
    VolumeCapacity answer[2]{};
    // Sends both answers, whatever is filled in so far, and ends the child without returning, so
    // the checks below need no else. _exit skips exit handlers and leaves the stdio buffers copied
    // from the parent unflushed.
    const auto report = [&](int code) {
      [[maybe_unused]] auto n = ::write(pipe[1], answer, sizeof answer);
      ::_exit(code);
    };
    // Mounts are made private first, since a shared "/" would pass the new tmpfs on to the
    // parent's namespace. Exit code 2 means that this setup was refused.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=8m") != 0)
      report(2);
    // The -1 values stand for a capacity that could not be read and cannot be mistaken for a full
    // disk.
    answer[0] = Volumes::capacity(root.path()).value_or(VolumeCapacity{-1, -1});
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0 || ::write(fd, mebibyte.data(), mebibyte.size()) != 1 << 20) report(3);
    ::close(fd);
    // Asks by the file, not the mount point: any path inside the file system will do.
    answer[1] = Volumes::capacity(file).value_or(VolumeCapacity{-1, -1});
    report(0);
  }
  ::close(pipe[1]);
  VolumeCapacity answer[2]{};
  // The parent has closed its own write end, so a child that dies silently gives 0 bytes here
  // instead of a wait without end.
  const auto got = ::read(pipe[0], answer, sizeof answer);
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2)
    GTEST_SKIP() << "this machine lets the test make no mount namespace";
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof answer));
  EXPECT_EQ(answer[0], (VolumeCapacity{8 << 20, 8 << 20}));
  EXPECT_EQ(answer[1].total, 8 << 20);
  // 8,388,608 less the 1,048,576 bytes written leaves 7,340,032.
  EXPECT_EQ(answer[1].available, (8 << 20) - (1 << 20));
}
