#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "Support/Eventually.hpp"
#include "Support/TempDir.hpp"
#include "TrovApp/App/QuitPorts.hpp"

using namespace trov;

TEST(RestartHelper, StartsTheInstalledCopyOnceTheOldOneIsGoneHoldingNothingOfIt) {
  test::TempDir dir;
  const auto lock = dir / "running.lock";
  const auto said = dir / "said";
  const auto oldPid = dir / "old.pid";
  // The "newer copy": tells whether the old process still ran and whether
  // the old one's lock is free when it starts.
  const auto program = dir.write(
      "Trov.app/Contents/MacOS/Trov",
      "#!/bin/sh\n{ if kill -0 \"$(cat '" + oldPid.string() +
          "')\" 2>/dev/null; then echo old-running; else echo old-gone; fi\n"
          "  if flock -n '" +
          lock.string() +
          "' true; then echo lock-free; else echo lock-held; fi\n"
          "} > '" +
          said.string() + ".part' && mv '" + said.string() + ".part' '" + said.string() + "'\n");
  ASSERT_EQ(chmod(program.c_str(), 0755), 0);

  int release[2];
  ASSERT_EQ(pipe(release), 0);
  const pid_t old = fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    // The old copy: holds the lock through a descriptor any child would
    // inherit, starts the helper, and runs until released.
    close(release[1]);
    const int held = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    if (held < 0 || flock(held, LOCK_EX) != 0) _exit(2);
    try {
      spawnDetached("/bin/sh", restartHelperArguments(dir / "Trov.app", getpid()));
    } catch (...) {
      _exit(3);
    }
    char byte;
    [[maybe_unused]] auto got = read(release[0], &byte, 1);
    _exit(0);
  }
  close(release[0]);
  writeFileAtomically(oldPid, std::to_string(old));
  // The lock is the old copy's while it runs.
  ASSERT_TRUE(test::eventually([&] {
    const int probe = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    const bool taken = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0;
    if (probe >= 0) close(probe);
    return taken;
  }));

  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(old, &status, 0), old);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(said); }));
  EXPECT_EQ(readFile(said), "old-gone\nlock-free\n");
}
