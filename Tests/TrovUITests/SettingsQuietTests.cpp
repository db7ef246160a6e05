// The Trov program with a drive plugged in and the Settings window open
// sits still: the permission refreshes that find the same drive rewrite no
// settings and start no redraw that would refresh them again.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "Platform/UserDefaults.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/MountNamespace.hpp"
#include "TrovApp/App/AppSettings.hpp"
#include "TrovRun.hpp"

using trov::test::TrovRun;
namespace fs = std::filesystem;

namespace {

// Clock ticks of CPU the process has used, user and system.
long quietCpuTicks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  long user = 0, system = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) user = std::stol(field);
    if (i == 15) {
      system = std::stol(field);
      break;
    }
  }
  return user + system;
}

// The fewest clock ticks the process spends in one second of up to `seconds`
// seconds watched; stops at the first second that costs under `enough`.
long quietestSecond(pid_t pid, long enough, int seconds) {
  long quietest = LONG_MAX;
  for (int i = 0; i < seconds && quietest >= enough; ++i) {
    const long before = quietCpuTicks(pid);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Per second, as the sleep may overrun on a busy machine.
    const auto spent = std::lround((quietCpuTicks(pid) - before) / took.count());
    quietest = std::min(quietest, spent);
  }
  return quietest;
}

// How many times the file named `name` in the watched folder was written
// whole (closed after writing, or moved into place) since the last call.
int quietWritesOf(int watch, const std::string& name) {
  int count = 0;
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(watch, buffer, sizeof buffer);
    if (got <= 0) return count;
    for (char* at = buffer; at < buffer + got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->len > 0 && name == event->name) ++count;
      at += sizeof(inotify_event) + event->len;
    }
  }
}

std::size_t quietCount(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(SettingsQuiet, ADriveAndTheSettingsWindowCostNoWritesAndNoSpin) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a drive needs root";
  if (const auto why = trov::test::enterPrivateMountNamespace()) GTEST_SKIP() << *why;
  // A removable drive as the desktop mounts one, seen only by this test and
  // the Trov it starts.
  const fs::path card = "/media/TROVCARD";
  ASSERT_EQ(::mount("trov-test", "/media", "tmpfs", 0, "mode=755"), 0) << std::strerror(errno);
  fs::create_directory(card);
  ASSERT_EQ(::mount("/dev/trov-test-card", card.c_str(), "tmpfs", 0, "mode=755"), 0)
      << std::strerror(errno);

  trov::test::LocalTrovService trov;
  TrovRun run;
  const fs::path file = run.write("files/a.txt", "a");
  // The shipping program's own folder under XDG_CONFIG_HOME.
  const fs::path config = run.path() / "config" / "Trov";
  fs::create_directories(config);
  run.handOver();
  const std::vector<std::string> environment = {"TROV_SERVER=" + trov.baseURL(),
                                                "TROV_TOKEN=" + trov.token()};
  // Handed a file, Trov opens the Settings window. Setup is not done, so the
  // setup sheet, with the drive's row, is on it and the drop waits behind.
  const pid_t pid = run.start({"--add", file.string()}, "console.txt", environment);
  ASSERT_GT(pid, 0);
  const std::string log = "state/Trov/Logs/transfer.log";
  const std::string asked = "Asked where to put";
  // The drive was looked at, with the window open, and the check's answer
  // (who is signed in) is stored: nothing is left to change.
  const auto drivesAllowed = [&] {
    const trov::JsonFileUserDefaults stored(config / "defaults.json");
    const auto settings =
        trov::AppSettings::fromStored(stored.data(trov::AppSettings::defaultsKey));
    return settings && settings->drivesAllowed == true && settings->email == "sam@example.com" &&
           !settings->clientName.empty();
  };
  const bool settled = trov::test::eventually([&] {
    return quietCount(run.text(log), asked) == 1 && drivesAllowed() &&
           run.text("console.txt").find("connection check: signed in") != std::string::npos;
  });
  ASSERT_TRUE(settled) << run.text("console.txt") << run.text(log);

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, config.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  // Each later start hands its file to the running copy, which asks again
  // where it goes: a fixed number of events, over which nothing the person
  // set changes.
  constexpr int showings = 5;
  for (int i = 0; i < showings; ++i) {
    const pid_t again = run.start({"--add", file.string()}, "again.txt", environment);
    ASSERT_GT(again, 0);
    trov::test::waitFor(again);
  }
  ASSERT_TRUE(trov::test::eventually([&] {
    return quietCount(run.text(log), asked) == 1 + showings;
  })) << run.text(log);

  // Then it sits still: idle it spends a tick or two a second, where a
  // redraw or poll loop spends tens. The quietest of a few seconds counts,
  // so that the tail of the last showing, or a slow second on a loaded
  // machine, fails nothing.
  const long bound = std::max(::sysconf(_SC_CLK_TCK) / 10, 1L);
  const long quietest = quietestSecond(pid, bound, 5);
  const int writes = quietWritesOf(watch, "defaults.json");
  ::close(watch);
  trov::test::stop(pid);

  EXPECT_EQ(writes, 0) << "the settings were stored again with nothing changed";
  EXPECT_LT(quietest, bound) << "the idle copy spent " << quietest
                             << " ticks in its quietest second";
}
