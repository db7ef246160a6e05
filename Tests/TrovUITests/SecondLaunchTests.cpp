// A second start of the Trov program while one runs: it hands its files to
// the running copy and ends.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/Eventually.hpp"
#include "TrovRun.hpp"

using trov::test::TrovRun;
using trov::test::waitFor;
namespace fs = std::filesystem;

TEST(SecondLaunch, HandsItsFilesToTheRunningCopyAndEnds) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";
  TrovRun run;
  const auto a = run.write("files/a.txt", "a");
  const auto b = run.write("files/b.txt", "b");
  run.handOver();

  // Nothing answers there: the connection check is not what this is about.
  const std::vector<std::string> nothingAnswers = {"TROV_SERVER=http://127.0.0.1:9/"};
  const pid_t first = run.start({}, "first.txt", nothingAnswers);
  ASSERT_GT(first, 0);
  const std::string log = "state/Trov/Logs/transfer.log";
  const bool listening = trov::test::eventually([&] {
    return run.text(log).find("Trov started") != std::string::npos &&
           fs::exists(run.path() / "runtime/group.example.trov.socket");
  });

  int second = -1;
  if (listening) {
    const pid_t pid =
        run.start({"--add", a.string(), "--add", b.string()}, "second.txt", nothingAnswers);
    if (pid > 0) second = waitFor(pid);
  }
  const bool offered = trov::test::eventually([&] {
    return run.text(log).find("Asked where to put 2 items dropped on Trov's icon") !=
           std::string::npos;
  });
  kill(first, SIGTERM);
  const int status = waitFor(first);

  ASSERT_TRUE(listening) << run.text("first.txt");
  EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << "status " << second << "\n"
                                                             << run.text("second.txt");
  EXPECT_TRUE(offered) << run.text(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The second copy built no model of its own.
  EXPECT_EQ(run.text(log).find("Trov started"), run.text(log).rfind("Trov started"));
  EXPECT_EQ(run.text(log).find("Could not save the queue"), std::string::npos) << run.text(log);
}

// One copy per person means per login: a copy of the same user with other
// folders and another runtime folder (a developer's own run, another test)
// is none of this one's business.
TEST(SecondLaunch, ACopyWithFoldersOfItsOwnRunsBesideAnother) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";
  TrovRun elsewhere;
  TrovRun here;
  elsewhere.handOver();
  here.handOver();
  const std::vector<std::string> nothingAnswers = {"TROV_SERVER=http://127.0.0.1:9/"};
  const std::string log = "state/Trov/Logs/transfer.log";
  const auto listening = [&](const TrovRun& run) {
    return trov::test::eventually([&] {
      return run.text(log).find("Trov started") != std::string::npos &&
             fs::exists(run.path() / "runtime/group.example.trov.socket");
    });
  };

  const pid_t other = elsewhere.start({}, "console.txt", nothingAnswers);
  ASSERT_GT(other, 0);
  ASSERT_TRUE(listening(elsewhere)) << elsewhere.text("console.txt");
  const pid_t mine = here.start({}, "console.txt", nothingAnswers);
  ASSERT_GT(mine, 0);
  const bool started = listening(here);
  const int mineStatus = trov::test::stop(mine);
  const int otherStatus = trov::test::stop(other);

  EXPECT_TRUE(started) << here.text("console.txt") << here.text(log);
  EXPECT_EQ(here.text(log).find("standing aside"), std::string::npos) << here.text(log);
  EXPECT_TRUE(WIFEXITED(mineStatus) && WEXITSTATUS(mineStatus) == 0) << "status " << mineStatus;
  EXPECT_TRUE(WIFEXITED(otherStatus) && WEXITSTATUS(otherStatus) == 0) << "status " << otherStatus;
}

// A copy run as root gives way at once with one line and status 0; it has
// nobody to hand its files to, itself least of all.
TEST(SecondLaunch, ACopyRunAsRootStandsAsideAtOnce) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";
  if (::geteuid() != 0) GTEST_SKIP() << "only a test run as root can start a copy as root";
  TrovRun run;
  run.asNobodyWhenRoot = false;
  const auto file = run.write("files/a.txt", "a");
  const pid_t pid = run.start({"--add", file.string()}, "console.txt");
  ASSERT_GT(pid, 0);
  const int status = waitFor(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << run.text("console.txt");
  EXPECT_EQ(run.text("console.txt"), "");
  const std::string log = run.text("state/Trov/Logs/transfer.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(
      log.find("Trov is standing aside: Trov does not run as root; leaving this computer's own "
               "copy alone\n"),
      std::string::npos)
      << log;
}
