#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Update/UpdateSwap.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "UpdateFixtures.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A process id that no longer belongs to anything.
pid_t goneProcess() {
  const pid_t pid = spawnDetached("/bin/true", {});
  waitFor(pid);
  return pid;
}

// A file that nobody, root included, may remove or rename while this lives
// (the immutable attribute), so the folders holding it cannot be removed
// either; it follows the file wherever a rename takes it. Whether the file
// system and this user could make it so is in `made`.
class Unremovable {
 public:
  explicit Unremovable(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
    made_ = fd_ >= 0 && set(true);
  }
  ~Unremovable() {
    if (made_) set(false);
    if (fd_ >= 0) ::close(fd_);
  }
  Unremovable(const Unremovable&) = delete;
  Unremovable& operator=(const Unremovable&) = delete;
  bool made() const { return made_; }

 private:
  bool set(bool on) {
    int flags = 0;
    if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int fd_;
  bool made_ = false;
};

// An installed Trov 3.2 and a staged 3.3 in a folder whose name holds an
// apostrophe, "$", spaces, a backslash and double quotes; `mv` can be made
// to fail, or to take the new app's exec bit, on its Nth call.
struct SwapRig {
  test::TempDir temp;
  fs::path root = temp / "it's $HOME a\\b \"q\"";
  fs::path installed = root / "Trov.app";
  fs::path staged = root / "Update/Trov.app";
  fs::path script = root / "Update/swap.sh";
  fs::path log = root / "transfer.log";
  fs::path mark = root / "Update/swap-in-progress";  // a swap between its renames
  UpdateSwap::Tools tools;

  SwapRig() {
    test::makeBundle(installed, {.version = "3.2", .sign = false});
    test::makeBundle(staged, {.version = "3.3", .sign = false});
  }

  void mvFailsOnCall(int fail, int strip = 0) {
    const fs::path count = temp / "mv-count";
    tools.mv = (temp / "mv").string();
    writeFileAtomically(
        tools.mv,
        "#!/bin/sh\nn=$(cat " + UpdateSwap::quote(count.string()) +
            " 2>/dev/null || echo 0); n=$((n + 1)); printf '%s' \"$n\" > " +
            UpdateSwap::quote(count.string()) + "\n[ \"$n\" -eq " + std::to_string(fail) +
            " ] && exit 1\nif [ \"$n\" -eq " + std::to_string(strip) +
            " ]; then /bin/mv \"$@\" && chmod -x \"$3/Contents/MacOS/Trov\"; exit $?; fi\n"
            "exec /bin/mv \"$@\"\n",
        0755);
  }

  int run(pid_t app, bool relaunch, int tries = 100, const std::string& version = "3.3") {
    writeFileAtomically(script, UpdateSwap::script(installed.string(), staged.string(), version,
                                                   app, relaunch, log.string(), tools, tries));
    return waitFor(spawnDetached("/bin/sh", {script.string()}));
  }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::regex stamp(R"(^\d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d  (.*)$)");
    const std::string text = readFile(log).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      std::smatch m;
      out.push_back(std::regex_match(line, m, stamp) ? m[1].str() : "unstamped: " + line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  std::string installedVersion() const {
    auto v = UpdateVerify::version(installed);
    return v ? v->description() : "none";
  }
  bool launched(const char* version) const {
    return fs::exists(root / ("launched-" + std::string(version)));
  }
};

TEST(UpdateSwapTests, QuotingMakesOneInertShellWord) {
  EXPECT_EQ(UpdateSwap::quote("/opt/Trov.app"), "'/opt/Trov.app'");
  EXPECT_EQ(UpdateSwap::quote("it's"), "'it'\\''s'");
  EXPECT_EQ(UpdateSwap::quote(""), "''");
  EXPECT_EQ(UpdateSwap::quote("$x \"y\" \\z"), "'$x \"y\" \\z'");
  const std::string text =
      UpdateSwap::script("/opt/Trov.app", "/s/Trov.app", "3.3", 42, false, "/l");
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("relaunch() { true; }"), text.find("relaunch() {"));
}

TEST(UpdateSwapTests, ASwapWaitsForTheAppThenPutsTheNewBuildInPlaceAndRelaunches) {
  SwapRig rig;
  const pid_t app = spawnDetached("/bin/sleep", {"60"});
  writeFileAtomically(
      rig.script, UpdateSwap::script(rig.installed.string(), rig.staged.string(), "3.3", app, true,
                                     rig.log.string(), rig.tools));
  const pid_t swap = spawnDetached("/bin/sh", {rig.script.string()});
  ::kill(app, SIGKILL);
  waitFor(app);  // reaped, so the script's kill -0 no longer finds it
  EXPECT_EQ(waitFor(swap), 0);

  EXPECT_EQ(rig.installedVersion(), "3.3");
  EXPECT_EQ(readFile(rig.installed / "Contents/Resources/notes.txt"), "version 3.3\n");
  EXPECT_TRUE(fs::is_symlink(rig.installed / "Contents/Frameworks/Current"));  // cp -a keeps links
  EXPECT_FALSE(fs::exists(rig.root / "Trov.app.old"));
  EXPECT_FALSE(fs::exists(rig.root / "Trov.app.new"));
  EXPECT_FALSE(fs::exists(rig.staged));
  EXPECT_FALSE(fs::exists(rig.script));
  EXPECT_TRUE(rig.launched("3.3"));
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: Trov is now 3.3"});
}

TEST(UpdateSwapTests, TheVersionLoggedIsTheOneGivenAndIsOnlyData) {
  SwapRig rig;
  // The staged bundle's Info.plist on one line: the script reads nothing
  // from it.
  std::string plist = test::infoPlist({{"CFBundleShortVersionString", "3.3"}});
  std::erase(plist, '\n');
  writeFileAtomically(rig.staged / "Contents/Info.plist", plist);
  const std::string odd = "3.3 $(touch pwned) `touch pwned` \"q\" it's";
  EXPECT_EQ(rig.run(goneProcess(), false, 100, odd), 0);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: Trov is now " + odd});
  EXPECT_FALSE(fs::exists(rig.root / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST(UpdateSwapTests, EveryFailurePutsTheOldAppBackAndRelaunchesIt) {
  struct Case {
    const char* what;
    std::function<void(SwapRig&)> setUp;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the first rename fails", [](SwapRig& r) { r.mvFailsOnCall(1); },
       "Update: could not move the installed app aside"},
      {"the second rename fails", [](SwapRig& r) { r.mvFailsOnCall(2); },
       "Update: could not put the new app in place; the old one is back"},
      {"the new app lands without its exec bit", [](SwapRig& r) { r.mvFailsOnCall(0, 2); },
       "Update: the new app would not run; the old one is back"},
      {"the copy is no app", [](SwapRig& r) { fs::remove(r.staged / "Contents/MacOS/Trov"); },
       "Update: the copy has no Trov in it"},
      {"the staged build is gone", [](SwapRig& r) { fs::remove_all(r.staged); },
       "Update: the staged build is gone"},
  };
  for (const auto& c : cases) {
    SwapRig rig;
    c.setUp(rig);
    EXPECT_EQ(rig.run(goneProcess(), true), 0) << c.what;  // it became the relaunched Trov
    EXPECT_EQ(rig.lines(), std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(rig.installedVersion(), "3.2") << c.what;
    EXPECT_TRUE(rig.launched("3.2")) << c.what;
    EXPECT_FALSE(rig.launched("3.3")) << c.what;
    EXPECT_FALSE(fs::exists(rig.root / "Trov.app.new")) << c.what;
    EXPECT_FALSE(fs::exists(rig.mark)) << c.what;
    EXPECT_TRUE(fs::exists(rig.script)) << c.what;  // only a swap that worked deletes it
  }
}

TEST(UpdateSwapTests, WithoutAnInstalledAppTheScriptSaysWhereItLookedVerbatim) {
  SwapRig rig;
  fs::remove_all(rig.installed);
  EXPECT_EQ(rig.run(goneProcess(), true), 1);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: " + rig.installed.string() +
                                                  " is not there any more"});
  EXPECT_TRUE(fs::exists(rig.staged));
}

TEST(UpdateSwapTests, AnInterruptedSwapIsRepairedBeforeTheNextOne) {
  SwapRig rig;
  fs::rename(rig.installed, rig.root / "Trov.app.old");
  writeFileAtomically(rig.mark, "");
  EXPECT_EQ(rig.run(goneProcess(), false), 0);
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                             "Update: put the previous Trov back after a swap that was interrupted",
                             "Update: Trov is now 3.3"}));
  EXPECT_EQ(rig.installedVersion(), "3.3");
  EXPECT_FALSE(rig.launched("3.3"));
  EXPECT_FALSE(fs::exists(rig.mark));
}

// A .old that no swap noted moving aside is what a clean-up could not
// finish: whatever it still holds, it is never installed.
TEST(UpdateSwapTests, AnOldAppNoSwapNotedIsNeverPutBack) {
  SwapRig rig;
  fs::rename(rig.installed, rig.root / "Trov.app.old");
  EXPECT_EQ(rig.run(goneProcess(), false), 1);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: " + rig.installed.string() +
                                                  " is not there any more"});
  EXPECT_FALSE(fs::exists(rig.installed));
  EXPECT_TRUE(fs::exists(rig.root / "Trov.app.old/Contents/MacOS/Trov"));
}

TEST(UpdateSwapTests, AnAppThatDoesNotQuitIsLeftAlone) {
  SwapRig rig;
  const pid_t app = spawnDetached("/bin/sleep", {"60"});
  EXPECT_EQ(rig.run(app, true, 0), 1);
  ::kill(app, SIGKILL);
  waitFor(app);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{
                             "Update: Trov is still running; left the installed app alone"});
  EXPECT_EQ(rig.installedVersion(), "3.2");
  EXPECT_TRUE(fs::exists(rig.staged));
  EXPECT_FALSE(rig.launched("3.2"));  // it is still running: no second copy
}

// A folder that will not go (here a file in the installed app made
// unremovable after the build was staged) is never swapped over: the swap
// that leaves it says so, and the next one stops before it moves anything.
TEST(UpdateSwapTests, AnOldAppThatWillNotGoStopsTheNextSwap) {
  SwapRig rig;
  // The app's own program: what is left of the old app still looks like one.
  Unremovable stuck(rig.installed / "Contents/MacOS/Trov");
  if (!stuck.made()) GTEST_SKIP() << "cannot make a file immutable here (needs root and ext4)";
  const fs::path old = rig.root / "Trov.app.old";
  EXPECT_EQ(rig.run(goneProcess(), false), 0);
  EXPECT_EQ(rig.lines(),
            (std::vector<std::string>{"Update: Trov is now 3.3",
                                      "Update: could not clear away " + old.string()}));
  EXPECT_EQ(rig.installedVersion(), "3.3");
  ASSERT_TRUE(fs::exists(old));

  // The next build: the swap stops and leaves everything where it was.
  fs::remove(rig.log);
  test::makeBundle(rig.staged, {.version = "3.4", .sign = false});
  EXPECT_EQ(rig.run(goneProcess(), false, 100, "3.4"), 1);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: could not clear away " + old.string() +
                                                  "; left the installed app alone"});
  EXPECT_EQ(rig.installedVersion(), "3.3");
  EXPECT_FALSE(fs::exists(old / "Trov.app"));  // never moved into the stale folder
  EXPECT_FALSE(fs::exists(rig.root / "Trov.app.new"));
  EXPECT_TRUE(fs::exists(rig.staged));

  // With the installed app gone, the remnant is not taken for it.
  fs::remove_all(rig.installed);
  fs::remove(rig.log);
  EXPECT_EQ(rig.run(goneProcess(), false, 100, "3.4"), 1);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: " + rig.installed.string() +
                                                  " is not there any more"});
  EXPECT_FALSE(fs::exists(rig.installed));
  EXPECT_TRUE(fs::exists(old / "Contents/MacOS/Trov"));
}

}  // namespace
}  // namespace trov
