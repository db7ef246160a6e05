#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "Platform/LineSocket.hpp"
#include "Support/TempDir.hpp"
#include "TrovApp/App/AppEntry.hpp"
#include "TrovCore/Model/SingleInstance.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

using namespace trov;

TEST(AppEntry, StandsAsideWithOneLineAndHandsOverToTheRunningCopy) {
  struct Case {
    InstanceFacts facts;
    std::optional<std::string> why;  // none: carries on
    bool handsOver;
  };
  const Case cases[] = {
      // Root hands nothing over, not even to itself.
      {{.pid = 10, .euid = 0, .others = {}, .lockTaken = true},
       "Trov does not run as root; leaving this computer's own copy alone",
       false},
      {{.pid = 10, .euid = 0, .others = {}, .lockTaken = false},
       "Trov does not run as root; leaving this computer's own copy alone",
       false},
      {{.pid = 10, .euid = 501, .others = {7, 9}, .lockTaken = true},
       "Trov is already running (process 7)",
       true},
      {{.pid = 10, .euid = 501, .others = {}, .lockTaken = false},
       "another copy of Trov holds the lock",
       true},
      {{.pid = 10, .euid = 501, .others = {}, .lockTaken = true}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why.value_or("carries on"));
    test::TempDir home;
    const Folders folders = Folders::under(home.path());
    int handedOver = 0;
    // The hand-over's own status is the exit status.
    const auto status = standAsideIfAnotherCopyIsRunning(c.facts, folders, [&] {
      ++handedOver;
      return 1;
    });
    const auto log = readFile(TransferLog::defaultPath(folders));
    EXPECT_EQ(handedOver, c.handsOver ? 1 : 0);
    if (!c.why) {
      EXPECT_EQ(status, std::nullopt);
      EXPECT_FALSE(log);
      continue;
    }
    EXPECT_EQ(status, c.handsOver ? 1 : 0);
    ASSERT_TRUE(log);
    std::istringstream lines(*log);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_TRUE(all[0].ends_with("Trov is standing aside: " + *c.why)) << all[0];
  }
}

namespace {

// A child process that listens at `path` until killed. It makes only system
// calls (a forked child of a threaded test may do nothing else).
pid_t listenInAChild(const std::filesystem::path& path) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const pid_t child = fork();
  if (child == 0) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = fd >= 0 &&
                    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    listen(fd, 4) == 0;
    const char byte = ok ? 1 : 0;
    [[maybe_unused]] const auto wrote = write(ready[1], &byte, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  const bool listening = read(ready[0], &byte, 1) == 1 && byte == 1;
  close(ready[0]);
  if (!listening && child > 0) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

void endListener(pid_t child) {
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace

// The other copy is the one listening on this login's socket, whatever else
// runs on the computer; the lock is this person's running.lock.
TEST(AppEntry, FindsTheOtherCopyThroughTheSocketAndTheLock) {
  test::TempDir home;
  const Folders folders = Folders::under(home.path());
  const auto socket = home.path() / "runtime" / "group.example.trov.socket";
  std::filesystem::create_directories(socket.parent_path());

  // Nobody listens, and no runtime folder at all.
  auto facts = InstanceFacts::current(folders, socket);
  EXPECT_EQ(facts.pid, getpid());
  EXPECT_TRUE(facts.others.empty());
  EXPECT_TRUE(facts.lockTaken);
  // The lock is this process's now; another take of it fails.
  EXPECT_FALSE(InstanceFacts::current(folders, std::nullopt).lockTaken);

  test::TempDir otherHome;
  const Folders otherFolders = Folders::under(otherHome.path());
  const pid_t first = listenInAChild(socket);
  ASSERT_GT(first, 0);
  EXPECT_EQ(listenerProcess(socket), first);
  facts = InstanceFacts::current(otherFolders, socket);
  EXPECT_EQ(facts.others, std::vector<std::int32_t>{first});
  EXPECT_TRUE(facts.lockTaken);
  endListener(first);

  // What a killed copy leaves behind is no copy.
  ASSERT_TRUE(std::filesystem::exists(socket));
  EXPECT_EQ(listenerProcess(socket), std::nullopt);
  test::TempDir thirdHome;
  EXPECT_TRUE(InstanceFacts::current(Folders::under(thirdHome.path()), socket).others.empty());

  // This process listening is no other copy.
  std::filesystem::remove(socket);
  LineSocketServer mine(socket, [](const std::string&) { return std::string("{}"); },
                        {.privateFolder = false, .refused = {}});
  EXPECT_EQ(listenerProcess(socket), getpid());
  test::TempDir fourthHome;
  EXPECT_TRUE(InstanceFacts::current(Folders::under(fourthHome.path()), socket).others.empty());
}
