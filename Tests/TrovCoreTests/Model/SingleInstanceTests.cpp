/*
 * Pins how a program decides whether it may run beside other copies: the verdict from user,
 * processes and lock, then the lock itself. Locking is tested against real child processes,
 * because what matters is what happens to the lock when its holder is killed or becomes another
 * program.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Support/TempDir.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Model/SingleInstance.hpp"

namespace fs = std::filesystem;

using namespace trov;
using namespace trov::SingleInstance;
using trov::test::modeOf;
using trov::test::TempDir;

namespace {

// A second process that takes the lock, says so on a pipe, then runs `then`
// (which never returns).
class LockHolder {
 public:
  LockHolder(const fs::path& lock, const std::function<void(int readyFd)>& then) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Leaving without a byte closes the pipe, so the parent reads its end and ready() stays
      // false.
      if (!takeLock(lock)) ::_exit(3);
      then(fds[1]);
      ::_exit(4);
    }
    ::close(fds[1]);
    char c = 0;
    // Blocks until the child writes or its end of the pipe closes. The parent closed its own write
    // end first, or a failed child would leave it waiting forever.
    ready_ = ::read(fds[0], &c, 1) == 1;
    ::close(fds[0]);
  }
  ~LockHolder() { kill(); }

  bool ready() const { return ready_; }
  void kill() {
    // The guard matters: kill with -1 would signal every process the user may signal. It also lets
    // the destructor follow an explicit kill().
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace

TEST(SingleInstance, VerdictTable) {
  struct Case {
    std::uint32_t euid;
    std::vector<std::int32_t> others;
    std::int32_t mine;
    bool lockTaken;
    Verdict verdict;
  };
  // Root is refused first, then another process, then a taken lock. The own id 500 is skipped, and
  // the first other one is named, so {700, 612} reports 700.
  const std::vector<Case> cases = {
      {0,
       {},
       500,
       true,
       Verdict::standAside("Trov does not run as root; leaving this computer's own copy alone")},
      {501, {500, 612}, 500, true, Verdict::standAside("Trov is already running (process 612)")},
      {501, {700, 612}, 500, true, Verdict::standAside("Trov is already running (process 700)")},
      {501, {500}, 500, true, Verdict::carryOn()},
      {501, {}, 500, true, Verdict::carryOn()},
      {501, {}, 500, false, Verdict::standAside("another copy of Trov holds the lock")},
      {501, {612}, 500, false, Verdict::standAside("Trov is already running (process 612)")},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.euid, c.others, c.mine, c.lockTaken), c.verdict);
}

TEST(SingleInstance, LockFileLivesInTheApplicationsOwnFolder) {
  TempDir dir;
  const Folders folders = Folders::under(dir.path());
  EXPECT_EQ(lockPath(folders), folders.dataHome / AppIdentity::folderName() / "running.lock");
  const auto lock = dir / "made/on/demand/running.lock";
  EXPECT_TRUE(takeLock(lock));
  EXPECT_EQ(modeOf(lock), 0600u);
  // A second descriptor of this same process does not get it.
  EXPECT_FALSE(takeLock(lock));
  // A lock file that cannot be made counts as taken.
  const auto file = dir.write("plain-file", "");
  // The parent here is a plain file, so no folder can be made in its place.
  EXPECT_TRUE(takeLock(file / "running.lock"));
}

TEST(SingleInstance, ASecondProcessSeesTheLockAndAKilledOneLeavesNone) {
  TempDir dir;
  const auto lock = dir / "running.lock";
  LockHolder first(lock, [](int ready) {
    (void)!::write(ready, "x", 1);
    // Loops because pause returns after a handled signal, and the holder has to stay alive to keep
    // the lock.
    for (;;) ::pause();
  });
  ASSERT_TRUE(first.ready());
  EXPECT_FALSE(takeLock(lock));
  first.kill();
  EXPECT_TRUE(takeLock(lock));
  // The file outlives its holder, so its presence alone says nothing about the lock.
  EXPECT_TRUE(fs::exists(lock));
}

TEST(SingleInstance, ProgramsStartedByTheHolderDoNotInheritTheLock) {
  TempDir dir;
  const auto lock = dir / "running.lock";
  // The holder becomes a shell that says it has started, then sleeps on.
  LockHolder script(lock, [](int ready) {
    ::dup2(ready, 3);
    ::execl("/bin/sh", "sh", "-c", "echo started >&3; exec sleep 60", static_cast<char*>(nullptr));
  });
  // The byte comes from the shell, so the holder has already become another program, and it still
  // runs while the lock is taken below.
  ASSERT_TRUE(script.ready());
  EXPECT_TRUE(takeLock(lock));
}
