/*
 * Starts real programs with spawnDetached and looks at them from outside: through /proc, by
 * signal, and by the files they write. The programs stay children of the test process, so they are
 * reaped with waitpid. Where a file is checked afterwards, that wait also guarantees the shell has
 * finished writing it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "Support/Eventually.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;

TEST(SpawnTests, ADetachedProcessHasItsOwnSessionAndNoneOfOurDescriptors) {
  test::TempDir temp;
  // Descriptors a careless spawn would pass on: one inheritable, one not.
  const int inheritable = ::open(temp.write("held", "x").c_str(), O_RDONLY);
  const int closeOnExec = ::open(temp.write("held2", "x").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(inheritable, 0);
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);

  // A signal mask survives both fork and exec, so SIGTERM stays blocked across this call on
  // purpose. The old mask returns right after it, to leave the test thread as it was.
  const pid_t child = spawnDetached("/bin/sleep", {"60"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // The loader holds the libraries it maps open for a moment after the
  // spawn returns; a descriptor passed on stays.
  const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
  std::vector<std::string> fds;
  test::eventually(
      [&] {
        // Each try starts from an empty list. A link that is gone before it is read gives an empty
        // target, which fails the comparison and leads to another try.
        fds.clear();
        std::error_code error;
        for (const auto& entry :
             fs::directory_iterator("/proc/" + std::to_string(child) + "/fd", error)) {
          fds.push_back(entry.path().filename().string() + " " +
                        fs::read_symlink(entry.path(), error).string());
        }
        // Directory order is unspecified, and the comparison below is by position.
        std::sort(fds.begin(), fds.end());
        return fds == expected;
      },
      std::chrono::seconds(5));
  EXPECT_EQ(fds, expected);
  // Only a session leader has a session id equal to its own pid.
  EXPECT_EQ(::getsid(child), child);

  // SIGTERM was blocked here, not there: it ends the child.
  ::kill(child, SIGTERM);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  ::close(inheritable);
  ::close(closeOnExec);
}

TEST(SpawnTests, ArgumentsArriveAsGivenWithoutAShell) {
  test::TempDir temp;
  const fs::path out = temp / "out";
  const std::string odd = "it's $HOME \"q\" a\\b; rm -rf /nothing";
  // After -c and the script, "sh" fills $0, so odd becomes $1 and the path $2. Quoted expansions
  // are not parsed again, so printf gets the text byte for byte.
  const pid_t child =
      spawnDetached("/bin/sh", {"-c", "printf '%s' \"$1\" > \"$2\"", "sh", odd, out.string()});
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(readFile(out), odd);
  EXPECT_THROW(spawnDetached(temp / "no-such-program", {}), std::system_error);
}

TEST(SpawnTests, StandardErrorCanGoToALogThatIsAddedTo) {
  test::TempDir temp;
  const fs::path log = temp.write("errors.log", "earlier\n");
  const auto say = [&](const std::string& what, const fs::path& errors) {
    // "echo out" goes to standard output, so a log holding "out" would show the two streams mixed
    // up.
    const pid_t child =
        spawnDetached("/bin/sh", {"-c", "echo \"$1\" >&2; echo out", "sh", what}, errors);
    int status = 0;
    ::waitpid(child, &status, 0);
  };
  say("first", log);
  say("second", log);
  EXPECT_EQ(readFile(log), "earlier\nfirst\nsecond\n");
  // A log that cannot be opened: nowhere, as without one.
  say("lost", temp / "no-such-folder" / "errors.log");
  EXPECT_FALSE(fs::exists(temp / "no-such-folder"));
}

}  // namespace
}  // namespace trov
