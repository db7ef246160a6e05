// The Trov program itself, started as `make run` starts it: against the
// local trov service.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "TrovRun.hpp"

using trov::test::TrovRun;
using trov::test::waitFor;
namespace fs = std::filesystem;

// Both waits only record what they saw, so the program is signalled and reaped before any
// expectation on them can fail. The exit check needs Trov to handle SIGTERM and return 0: a death
// by the signal itself makes WIFEXITED false.
TEST(TrovProgram, StartsSignedInChecksTheServiceAndEndsCleanlyOnSigterm) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";

  trov::test::LocalTrovService trov;
  TrovRun run;
  // When root, this must come before the start, or nobody could not write into folders root made.
  run.handOver();
  const pid_t pid =
      run.start({}, "console.txt", {"TROV_SERVER=" + trov.baseURL(), "TROV_TOKEN=" + trov.token()});
  ASSERT_GT(pid, 0);

  const std::string log = "state/Trov/Logs/transfer.log";
  const bool started = trov::test::eventually([&] {
    return run.text(log).find("Trov started (server " + trov.baseURL()) != std::string::npos;
  });
  const bool checked = trov::test::eventually([&] {
    return run.text("console.txt").find("connection check: signed in as sam@example.com") !=
           std::string::npos;
  });
  kill(pid, SIGTERM);
  const int status = waitFor(pid);
  EXPECT_TRUE(started) << run.text("console.txt");
  EXPECT_TRUE(checked) << run.text("console.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // What it writes belongs to the user it ran as.
  if (geteuid() == 0) {
    // Trov creates the log itself, so its owner shows which user the program ran as.
    struct stat info {};
    ASSERT_EQ(stat((run.path() / log).c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, getpwnam("nobody")->pw_uid);
  }
}
