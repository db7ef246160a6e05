// TrovFinder as a person's own user starts it: not root, mounting through
// the setuid fusermount3, with what it says on standard error kept in the
// log the application gives it. The test's own mount namespace holds a fuse
// device node over /dev/fuse that only root may open, as this machine kind
// has it (desktops open it to everyone): libfuse then mounts through
// fusermount3, and the test does not depend on the machine's own node.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "MountRig.hpp"
#include "Platform/Files.hpp"
#include "Support/MountNamespace.hpp"

namespace trov {
namespace {

using test::quoted;
using test::run;

constexpr const char* person = "nobody";

// A fuse node of `mode` bound over /dev/fuse in this thread's own mount
// namespace; taken away again at the end.
class FuseDeviceOfMode {
 public:
  FuseDeviceOfMode(const std::filesystem::path& folder, mode_t mode) : folder_(folder) {
    if (const auto why = test::enterPrivateMountNamespace()) {
      why_ = *why;
      return;
    }
    std::filesystem::create_directories(folder);
    const auto node = folder / "fuse";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "mode=0755") != 0 ||
        ::mknod(node.c_str(), S_IFCHR | mode, makedev(10, 229)) != 0 ||
        ::chmod(node.c_str(), mode) != 0 ||
        ::mount(node.c_str(), "/dev/fuse", nullptr, MS_BIND, nullptr) != 0) {
      why_ = "cannot put a fuse node over /dev/fuse: " + std::string(std::strerror(errno));
      return;
    }
    bound_ = true;
  }
  ~FuseDeviceOfMode() {
    if (!bound_) return;
    ::umount2("/dev/fuse", MNT_DETACH);
    ::umount2(folder_.c_str(), MNT_DETACH);
  }
  std::optional<std::string> missing() const {
    if (!why_.empty()) return why_;
    return std::nullopt;
  }

 private:
  std::filesystem::path folder_;
  std::string why_;
  bool bound_ = false;
};

class UnprivilegedMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the test up for another user";
    if (!::getpwnam(person)) GTEST_SKIP() << "there is no user " << person;
    if (::access("/usr/bin/fusermount3", X_OK) != 0 && ::access("/bin/fusermount3", X_OK) != 0)
      GTEST_SKIP() << "fusermount3 is not installed (Debian package fuse3)";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  }
  void TearDown() override {
    if (host > 0) {
      ::kill(host, SIGTERM);
      ::waitpid(host, nullptr, 0);
    }
    session.reset();
  }

  // The person's folders handed to them, and TrovFinder started as them.
  // `meanwhile` runs after the hand-over and before the start.
  void startAsPerson(const std::filesystem::path& log,
                     const std::function<void()>& meanwhile = {}) {
    const auto& d = rig.dir.path();
    ASSERT_EQ(run(std::string("chown -R ") + person + ": " + quoted(d)).status, 0);
    if (meanwhile) meanwhile();
    host = spawnAsPerson(log);
  }
  static pid_t spawnAsPerson(const std::filesystem::path& log) {
    return spawnDetached("/usr/bin/setpriv",
                         {std::string("--reuid=") + person, "--regid=" + group(), "--clear-groups",
                          "--", TROV_FINDER_PROGRAM},
                         log);
  }
  static std::string group() {
    const passwd* entry = ::getpwnam(person);
    return std::to_string(entry ? entry->pw_gid : 65534);
  }
  // `ls` of the domain's folder as the person (a FUSE mount without
  // allow_other answers its own user only, not even root).
  std::string listed() const { return asPerson("ls " + quoted(session->root)).output; }
  static test::Ran asPerson(const std::string& command) {
    return run(std::string("setpriv --reuid=") + person + " --regid=" + group() +
               " --clear-groups -- " + command);
  }

  test::TrovRig rig;
  std::unique_ptr<test::FinderSession> session = std::make_unique<test::FinderSession>(rig);
  pid_t host = -1;
};

TEST_F(UnprivilegedMountTest, APersonsOwnHostMountsThroughFusermount3) {
  FuseDeviceOfMode device(rig.dir.path() / "dev", 0600);
  if (const auto why = device.missing()) GTEST_SKIP() << *why;
  const auto log = rig.dir.path() / "TrovFinder.log";
  startAsPerson(log);
  ASSERT_GT(host, 0);
  ASSERT_TRUE(test::eventually([&] { return listed().find("Jobs") != std::string::npos; }))
      << listed() << "\n"
      << readFile(log).value_or("");
  // Mounted by the person, through fusermount3, not by root.
  struct stat st {};
  ASSERT_EQ(::stat(session->root.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::getpwnam(person)->pw_uid);
  EXPECT_NE(
      readFile("/proc/self/mountinfo").value_or("").find("user_id=" + std::to_string(st.st_uid)),
      std::string::npos);

  // Ended, the person's host takes its mount away too: it may not unmount
  // by itself, and a mount left behind would answer nobody.
  std::string listedAs = " " + session->root.string() + " ";
  for (std::size_t at = 0; (at = listedAs.find(' ', at + 1)) < listedAs.size() - 1;)
    listedAs.replace(at, 1, "\\040");
  ASSERT_NE(readFile("/proc/self/mountinfo").value_or("").find(listedAs), std::string::npos);
  ::kill(host, SIGTERM);
  ::waitpid(host, nullptr, 0);
  host = -1;
  EXPECT_EQ(readFile("/proc/self/mountinfo").value_or("").find(listedAs), std::string::npos)
      << readFile(log).value_or("");
}

// A host killed with SIGKILL leaves its mount behind, dead, and for a
// moment the kernel still answers a stat of its root from its cache, as
// after a file manager's last look: the next host clears the dead mount
// (lazily, through fusermount3) and mounts at its first try.
TEST_F(UnprivilegedMountTest, TheNextHostAfterAKillMountsAtItsFirstTry) {
  FuseDeviceOfMode device(rig.dir.path() / "dev", 0600);
  if (const auto why = device.missing()) GTEST_SKIP() << *why;
  auto log = rig.dir.path() / "TrovFinder-0.log";
  startAsPerson(log);
  ASSERT_TRUE(test::eventually([&] { return listed().find("Jobs") != std::string::npos; }))
      << readFile(log).value_or("");
  for (int kill = 1; kill <= 3; ++kill) {
    SCOPED_TRACE(kill);
    ASSERT_EQ(asPerson("stat " + quoted(session->root)).status, 0);
    ::kill(host, SIGKILL);
    ::waitpid(host, nullptr, 0);
    log = rig.dir.path() / ("TrovFinder-" + std::to_string(kill) + ".log");
    host = spawnAsPerson(log);
    ASSERT_TRUE(test::eventually([&] { return listed().find("Jobs") != std::string::npos; }))
        << readFile(log).value_or("");
    const auto said = readFile(log).value_or("");
    EXPECT_NE(said.find("cleared a dead mount at " + session->root.string()), std::string::npos)
        << said;
    EXPECT_EQ(said.find("Could not show"), std::string::npos) << said;
  }
}

TEST_F(UnprivilegedMountTest, AHostThatCannotMountSaysWhyInItsLog) {
  FuseDeviceOfMode device(rig.dir.path() / "dev", 0600);
  if (const auto why = device.missing()) GTEST_SKIP() << *why;
  const auto log = rig.dir.path() / "TrovFinder.log";
  // The folder the trov shows in belongs to someone else.
  const auto parent = session->root.parent_path();
  std::filesystem::create_directories(parent);
  startAsPerson(log, [&] {
    EXPECT_EQ(::chown(parent.c_str(), 0, 0), 0);
    EXPECT_EQ(::chmod(parent.c_str(), 0755), 0);
  });
  ASSERT_GT(host, 0);
  ASSERT_TRUE(test::eventually([&] {
    const auto text = readFile(log).value_or("");
    return text.find("Could not show Example Films at " + session->root.string()) !=
               std::string::npos &&
           text.find("Permission denied") != std::string::npos;
  })) << readFile(log).value_or("(no log)");
}

}  // namespace
}  // namespace trov
