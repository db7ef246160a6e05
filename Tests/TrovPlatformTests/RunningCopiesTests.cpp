/*
 * Checks that otherRunningCopies() lists a fork of the test program, but neither the calling
 * process nor a child that runs another program.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "Platform/RunningCopies.hpp"
#include "Platform/Spawn.hpp"

using namespace trov;

TEST(RunningCopies, ListsOtherProcessesOfThisProgramOnly) {
  const pid_t copy = fork();  // runs this very program
  ASSERT_GE(copy, 0);
  if (copy == 0) {
    for (;;) pause();
  }
  const pid_t other = spawnDetached("/bin/sleep", {"30"});

  const auto found = otherRunningCopies();
  EXPECT_NE(std::find(found.begin(), found.end(), copy), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), other), found.end());
  EXPECT_EQ(std::find(found.begin(), found.end(), getpid()), found.end());

  // Killing alone would leave zombies; waitpid reaps each child.
  for (const pid_t pid : {copy, other}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}
