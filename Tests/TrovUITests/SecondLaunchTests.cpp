// A second start of the Trov program while one runs: it hands its files to
// the running copy and ends.

#include <gtest/gtest.h>
#include <signal.h>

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
