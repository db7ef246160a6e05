// What a real mount refuses at once because the trov could never hold it,
// and how it answers for what it does not keep: the call fails, nothing is
// staged, noted or sent, and the trov and the mount hold what they held.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "MountedDomain.hpp"

namespace trov {
namespace {

// The errno of a call that answers -1 on failure; 0 when it succeeded.
int errnoOf(int result) {
  return result < 0 ? errno : 0;
}

// Closes a descriptor the test opened.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int fd;
};

// Opens a new file, closing it at once; its errno.
int createdAt(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// Makes the folder `name` in `at` unless it is there, and opens it.
int folderAt(int at, const std::string& name) {
  if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
  return ::openat(at, name.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
}

class PathLimits : public test::MountedDomain {
 protected:
  // The domain shows only the trov's Jobs folder: the trov still measures
  // paths from its own top, "Jobs/" included.
  void showJobsOnly() {
    const auto jobs = mount->identifierAt(root / "Jobs");
    ASSERT_TRUE(jobs);
    auto connection = SharedStore::read(rig.group);
    ASSERT_TRUE(connection);
    connection->rootPath = "Jobs";
    connection->rootID = std::stoll(*jobs);
    ASSERT_TRUE(SharedStore::write(*connection, rig.group));
    mount.reset();
    start();
    ASSERT_FALSE(why) << *why;
  }

  // Writes, closes and lets land a file at `name` in `folder`.
  void landed(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, "bytes", 5), 5);
    ASSERT_EQ(::close(fd), 0);
    settle();
  }

  // The changes sent to the trov since `from` requests: all but reads.
  std::vector<std::string> changesSentSince(std::size_t from) const {
    std::vector<std::string> sent;
    const auto all = rig.service.requests();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i].method != "GET") sent.push_back(all[i].method + " " + all[i].target);
    return sent;
  }
};

// Folders below `base` (the domain's folder whose path in the trov is
// "Jobs") down to one whose path in the trov is 3,900 bytes: its entries
// may be 195 bytes long, and a 196-byte one (or one that lands deeper
// below a folder moved there) passes the 4,096 bytes the trov takes. Each
// call is refused at once with ENAMETOOLONG, also where the path counted
// from the domain's own folder would fit, and also in two-byte characters
// that count 98.
TEST_F(PathLimits, WhatWouldPassTheTrovsPathLimitIsRefusedAtOnceAndNeverSent) {
  const std::string over(196, 'x');
  std::string accents;
  for (int i = 0; i < 98; ++i) accents += "\xC3\xA9";  // é
  struct Refused {
    const char* what;
    std::function<int(int base, int deep)> call;
    int answer = ENAMETOOLONG;
    bool trovAsked = false;  // and the trov refused it
  };
  const std::vector<Refused> refused = {
      {"a new file", [&](int, int deep) { return createdAt(deep, over); }},
      {"a new file in two-byte characters",
       [&](int, int deep) { return createdAt(deep, accents); }},
      {"a file made by mknod",
       [&](int, int deep) { return errnoOf(::mknodat(deep, over.c_str(), S_IFREG | 0644, 0)); }},
      {"a new folder", [&](int, int deep) { return errnoOf(::mkdirat(deep, over.c_str(), 0755)); }},
      {"a file moved down",
       [&](int base, int deep) {
         return errnoOf(::renameat(base, "moved.txt", deep, over.c_str()));
       }},
      {"a file renamed longer where it is",
       [&](int, int deep) { return errnoOf(::renameat(deep, "short.txt", deep, over.c_str())); }},
      {"a folder moved down whose file would pass",
       [&](int base, int deep) { return errnoOf(::renameat(base, "folder", deep, "folder")); }},
      // What lies below a folder never listed here is not measured: the
      // trov refuses the move, and nothing changes.
      {"a folder moved down whose unlisted folder would pass",
       [&](int base, int deep) { return errnoOf(::renameat(base, "unlisted", deep, "unlisted")); },
       EIO, true},
  };
  // In the trov before the mount lists Jobs, and never listed below.
  int made = 0;
  rig.service.store().createFolder("Jobs/unlisted/" + std::string(200, 'u'), made);

  for (const bool jobsOnly : {false, true}) {
    SCOPED_TRACE(jobsOnly ? "the domain shows Jobs" : "the domain shows the whole trov");
    if (jobsOnly) showJobsOnly();
    if (HasFatalFailure()) return;
    const auto basePath = jobsOnly ? root : root / "Jobs";
    Descriptor base(::open(basePath.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    ASSERT_GE(base.fd, 0);
    // Jobs and 19 folders of 200 bytes: 3,823 bytes; one of 76 more.
    std::string deepPath = "Jobs";
    Descriptor deep(::dup(base.fd));
    for (int level = 0; level < 20; ++level) {
      const std::string name(level < 19 ? 200 : 76, static_cast<char>('a' + level));
      const int below = folderAt(deep.fd, name);
      ASSERT_GE(below, 0) << std::strerror(errno);
      ::close(deep.fd);
      deep.fd = below;
      deepPath += "/" + name;
    }
    ASSERT_EQ(deepPath.size(), 3900u);
    // What the calls would move, in the trov.
    Descriptor folder(folderAt(base.fd, "folder"));
    ASSERT_GE(folder.fd, 0);
    landed(folder.fd, std::string(200, 'f'));
    landed(base.fd, "moved.txt");
    landed(deep.fd, "short.txt");

    // Within the limit, a deep file lands; at exactly 4,096 bytes the mount
    // would take it (the local service itself cannot keep a path so close
    // to the limit below its data folder, so that one is asked only).
    landed(deep.fd, "landed.txt");
    EXPECT_EQ(rig.service.fileBytes(deepPath + "/landed.txt"), "bytes");
    struct stat st {};
    ASSERT_EQ(::fstat(deep.fd, &st), 0);
    EXPECT_EQ(mount->pathErrno(st.st_ino, std::string(195, 'x')), 0);
    EXPECT_EQ(mount->pathErrno(st.st_ino, over), ENAMETOOLONG);

    const auto shownDeep = listed(basePath / deepPath.substr(5));
    const auto shownBase = listed(basePath);
    const auto heldDeep = held(deepPath);
    for (const auto& c : refused) {
      SCOPED_TRACE(c.what);
      const auto asked = rig.service.requests().size();
      EXPECT_EQ(c.call(base.fd, deep.fd), c.answer);
      settle();
      EXPECT_EQ(changesSentSince(asked), c.trovAsked
                                             ? std::vector<std::string>{"POST /api/files/move"}
                                             : std::vector<std::string>{});
      EXPECT_EQ(unsentFiles(), std::set<std::string>{});
      EXPECT_EQ(listed(basePath / deepPath.substr(5)), shownDeep);
      EXPECT_EQ(listed(basePath), shownBase);
      EXPECT_EQ(held(deepPath), heldDeep);
    }
    EXPECT_FALSE(logged("not a usable path"));
  }
}

// What the trov does not keep is refused with the errno the README gives,
// and changes nothing: a lookup of a name longer than any entry, links of
// either kind, fifos and sockets, a swap of two names, space set aside
// ahead, a shared copy of a file's bytes, attributes of one's own.
TEST_F(PathLimits, WhatTheTrovDoesNotKeepIsRefusedAndChangesNothing) {
  const auto jobs = root / "Jobs";
  put(jobs / "a.txt", "kept");
  put(jobs / "b.txt", "other");
  settle();
  const std::string a = (jobs / "a.txt").string(), b = (jobs / "b.txt").string();
  const std::string made = (jobs / "made").string();
  struct Refused {
    const char* what;
    std::function<int()> call;
    int answer;
  };
  const std::vector<Refused> refused = {
      {"a lookup of 300 bytes",
       [&] {
         struct stat st {};
         return errnoOf(::stat((jobs / std::string(300, 'n')).c_str(), &st));
       },
       ENAMETOOLONG},
      {"a symbolic link", [&] { return errnoOf(::symlink("a.txt", made.c_str())); }, EPERM},
      {"a hard link", [&] { return errnoOf(::link(a.c_str(), made.c_str())); }, EPERM},
      {"a fifo", [&] { return errnoOf(::mkfifo(made.c_str(), 0644)); }, EPERM},
      {"a socket", [&] { return errnoOf(::mknod(made.c_str(), S_IFSOCK | 0644, 0)); }, EPERM},
      {"a swap of two names",
       [&] {
         return errnoOf(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE));
       },
       EINVAL},
      {"space set aside",
       [&] {
         Descriptor fd(::open(a.c_str(), O_WRONLY | O_CLOEXEC));
         return errnoOf(::fallocate(fd.fd, 0, 0, 1 << 20));
       },
       EOPNOTSUPP},
      {"a clone of a file's bytes",
       [&] {
         Descriptor from(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
         Descriptor into(::open(b.c_str(), O_WRONLY | O_CLOEXEC));
         return errnoOf(::ioctl(into.fd, FICLONE, from.fd));
       },
       EOPNOTSUPP},
      {"an attribute of one's own",
       [&] { return errnoOf(::setxattr(a.c_str(), "user.colour", "red", 3, 0)); }, EOPNOTSUPP},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.answer);
  }
  settle();
  EXPECT_EQ(listed(jobs), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(bytesOf(jobs / "a.txt"), "kept");
  EXPECT_EQ(bytesOf(jobs / "b.txt"), "other");
  EXPECT_EQ(held("Jobs"), (std::set<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(unsentFiles(), std::set<std::string>{});

  // An open file removed has no links left, as on a disk.
  Descriptor open(::open(a.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  ASSERT_EQ(::fstat(open.fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(::unlink(a.c_str()), 0);
  ASSERT_EQ(::fstat(open.fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
}

}  // namespace
}  // namespace trov
