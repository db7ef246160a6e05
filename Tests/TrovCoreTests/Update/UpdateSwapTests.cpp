#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "Support/SmallFileSystem.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Update/UpdateSwap.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "TrovCore/Update/Updates.hpp"
#include "UpdateFixtures.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using test::goneProcess;
using test::waitFor;
using Cause = UpdateSwap::Failure::Cause;

// An installed Trov 3.2 and a staged 3.3 in a folder whose name holds an
// apostrophe, "$", spaces, a backslash and double quotes; `mv` can be made
// to fail, or to take the new app's exec bit, on its Nth call, and the
// staged build's program made to find a file system that cannot exchange.
struct SwapRig {
  test::TempDir temp;
  fs::path root = temp / "it's $HOME a\\b \"q\"";
  fs::path installed = root / "Trov.app";
  fs::path staged = root / "Update/Trov.app";
  fs::path script = root / "Update/swap.sh";
  fs::path log = root / "transfer.log";
  fs::path mark = root / "Update/swap-in-progress";  // a swap between its renames
  UpdateSwap::Tools tools;

  explicit SwapRig(bool sign = false) {
    test::makeBundle(installed, {.version = "3.2", .sign = sign});
    test::makeBundle(staged, {.version = "3.3", .sign = sign});
  }

  // A program for the staged build to hand its exchange to, made of `body`
  // (the real exchange is "$REAL").
  void stagedExchanges(const std::string& name, const std::string& body) {
    const fs::path program = temp / name;
    writeFileAtomically(program,
                        "#!/bin/sh\nREAL=" + UpdateSwap::quote(test::exchangeProgram().string()) +
                            "\n" + body + "\n",
                        0755);
    fs::remove_all(staged);
    test::makeBundle(staged, {.version = "3.3", .sign = false, .exchanger = program});
  }
  // As on NFS: the kernel refuses the exchange, and nothing moves.
  void cannotExchange() {
    stagedExchanges("no-exchange", "echo 'cannot exchange: Invalid argument' >&2; exit 3");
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
  std::optional<UpdateSwap::Failure> failure() const {
    return UpdateSwap::readFailure(staged.parent_path());
  }
};

const char* const kByRenames =
    "Update: this file system cannot exchange two folders in one step; the new app goes in by "
    "two renames";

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
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"the new app lands without its exec bit",
       [](SwapRig& r) {
         // The exchange happens, then the new app loses its exec bit; the
         // old app's own program changes them back.
         r.stagedExchanges("stripping", "\"$REAL\" \"$@\" && chmod -x \"$3/Contents/MacOS/Trov\"");
       },
       {"Update: the new app would not run; the old one is back"}},
      {"the copy is no app",
       [](SwapRig& r) { fs::remove(r.staged / "Contents/MacOS/Trov"); },
       {"Update: the copy has no Trov in it"}},
      {"the staged build is gone",
       [](SwapRig& r) { fs::remove_all(r.staged); },
       {"Update: the staged build is gone"}},
      // Where the file system cannot exchange, by two renames.
      {"the first rename fails",
       [](SwapRig& r) {
         r.cannotExchange();
         r.mvFailsOnCall(1);
       },
       {kByRenames, "Update: could not move the installed app aside"}},
      {"the second rename fails",
       [](SwapRig& r) {
         r.cannotExchange();
         r.mvFailsOnCall(2);
       },
       {kByRenames, "Update: could not put the new app in place; the old one is back"}},
      {"the new app lands without its exec bit, by renames",
       [](SwapRig& r) {
         r.cannotExchange();
         r.mvFailsOnCall(0, 2);
       },
       {kByRenames, "Update: the new app would not run; the old one is back"}},
  };
  for (const auto& c : cases) {
    SwapRig rig;
    c.setUp(rig);
    EXPECT_EQ(rig.run(goneProcess(), true), 0) << c.what;  // it became the relaunched Trov
    EXPECT_EQ(rig.lines(), c.lines) << c.what;
    EXPECT_EQ(rig.installedVersion(), "3.2") << c.what;
    EXPECT_TRUE(rig.launched("3.2")) << c.what;
    EXPECT_FALSE(rig.launched("3.3")) << c.what;
    EXPECT_FALSE(fs::exists(rig.root / "Trov.app.new")) << c.what;
    EXPECT_FALSE(fs::exists(rig.mark)) << c.what;
    EXPECT_TRUE(fs::exists(rig.script)) << c.what;  // only a swap that worked deletes it
    // Trov is left a note of why.
    EXPECT_EQ(rig.failure(), (UpdateSwap::Failure{"3.3", Cause::other, c.lines.back().substr(8)}))
        << c.what;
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
  test::Unremovable stuck(rig.installed / "Contents/MacOS/Trov");
  if (!stuck.made()) GTEST_SKIP() << "cannot make a file immutable here (needs root and ext4)";
  const fs::path old = rig.root / "Trov.app.old";
  EXPECT_EQ(rig.run(goneProcess(), false), 0);
  EXPECT_EQ(rig.lines(),
            (std::vector<std::string>{"Update: Trov is now 3.3",
                                      "Update: could not clear away " + old.string()}));
  EXPECT_EQ(rig.installedVersion(), "3.3");
  ASSERT_TRUE(fs::exists(old));
  EXPECT_FALSE(rig.failure());  // it went in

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
  EXPECT_EQ(rig.failure(), (UpdateSwap::Failure{"3.4", Cause::leftover,
                                                "could not clear away " + old.string() +
                                                    "; left the installed app alone"}));

  // With the installed app gone, the remnant is not taken for it.
  fs::remove_all(rig.installed);
  fs::remove(rig.log);
  EXPECT_EQ(rig.run(goneProcess(), false, 100, "3.4"), 1);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: " + rig.installed.string() +
                                                  " is not there any more"});
  EXPECT_FALSE(fs::exists(rig.installed));
  EXPECT_TRUE(fs::exists(old / "Contents/MacOS/Trov"));
  EXPECT_EQ(rig.failure()->cause, Cause::other);
}

TEST(UpdateSwapTests, TheExchangeSwapsTwoFoldersInOneStepOrMovesNothing) {
  test::TempDir temp;
  const fs::path a = temp / "a", b = temp / "b", file = temp / "file";
  createFolder(a);
  createFolder(b);
  writeFileAtomically(a / "which", "a");
  writeFileAtomically(b / "which", "b");
  writeFileAtomically(file, "f");
  std::ostringstream said;
  EXPECT_EQ(UpdateSwap::exchangeFolders(a, b, said), UpdateSwap::exchanged);
  EXPECT_EQ(readFile(a / "which"), "b");
  EXPECT_EQ(readFile(b / "which"), "a");
  EXPECT_EQ(said.str(), "");
  // Only two folders: with anything else nothing moves.
  for (const fs::path& other : {temp / "none", file}) {
    said.str("");
    EXPECT_EQ(UpdateSwap::exchangeFolders(a, other, said), UpdateSwap::exchangeFailed) << other;
    EXPECT_EQ(said.str(), other.string() + " is not a folder\n");
    EXPECT_EQ(readFile(a / "which"), "b");
  }
  // A folder that may not be renamed (its ".." would change) is refused as
  // the kernel refuses it.
  test::Unremovable fixed(b);
  if (!fixed.made()) GTEST_SKIP() << "cannot make a folder immutable here (needs root and ext4)";
  said.str("");
  EXPECT_EQ(UpdateSwap::exchangeFolders(a, b, said), UpdateSwap::exchangeFailed);
  EXPECT_EQ(said.str(),
            "cannot exchange " + a.string() + " and " + b.string() + ": Operation not permitted\n");
  EXPECT_EQ(readFile(a / "which"), "b");
}

// Every program the script runs, the staged build's own included, counts
// its calls; the one at a given count kills the script and all it started
// (a power cut, a log-out) once it has done its work. Between two programs
// the script changes no file, so that cuts the swap short at each of its
// points in turn. Each time a whole Trov whose signature checks is
// installed, and the next swap puts the new one in place.
TEST(UpdateSwapTests, AKillAtAnyStepLeavesAWholeVerifiableTrovInstalled) {
  const std::string requirement =
      UpdateVerify::requirement(Updates::team, AppIdentity::shippingBundleID);
  // The version of the Trov at `app` when it is whole and its signature checks.
  auto whole = [&](const fs::path& app) -> std::string {
    const auto version = UpdateVerify::version(app);
    if (!version) return "no version";
    try {
      UpdateVerify::checkApp(app, *version, requirement, test::SigningKeys::shared().keyring, {});
    } catch (const std::exception& e) {
      return e.what();
    }
    return version->description();
  };
  int steps = 0;  // known once a run gets past its last step
  for (int at = 0; steps == 0 && at < 100; ++at) {
    const std::string point = "after step " + std::to_string(at);
    SwapRig rig(/*sign=*/true);
    const fs::path count = rig.temp / "calls";
    auto killing = [&](const std::string& name, const std::string& real) {
      const fs::path wrapper = rig.temp / name;
      writeFileAtomically(wrapper,
                          "#!/bin/sh\nn=$(($(cat " + UpdateSwap::quote(count.string()) +
                              " 2>/dev/null || echo 0) + 1)); printf '%s' \"$n\" > " +
                              UpdateSwap::quote(count.string()) + "\n" + UpdateSwap::quote(real) +
                              " \"$@\"; status=$?\n[ \"$n\" -eq " + std::to_string(at) +
                              " ] && kill -KILL 0\nexit $status\n",
                          0755);
      return wrapper.string();
    };
    for (auto* tool : {&rig.tools.mv, &rig.tools.cp, &rig.tools.rm, &rig.tools.chmod,
                       &rig.tools.kill, &rig.tools.sleep, &rig.tools.date}) {
      *tool = killing(fs::path(*tool).filename().string(), *tool);
    }
    fs::remove_all(rig.staged);
    test::makeBundle(
        rig.staged,
        {.version = "3.3", .exchanger = killing("exchange", test::exchangeProgram().string())});

    // Step 0: killed before it began, which leaves things as they were.
    const int status = at == 0 ? -1 : rig.run(goneProcess(), false);
    const int calls = std::stoi(readFile(count).value_or("0"));
    if (calls < at) {
      // Past the last step: the swap ran to its end.
      EXPECT_EQ(status, 0) << point;
      EXPECT_EQ(whole(rig.installed), "3.3") << point;
      steps = calls;
      break;
    }
    EXPECT_EQ(status, -1) << point;  // killed
    const std::string found = whole(rig.installed);
    EXPECT_TRUE(found == "3.2" || found == "3.3") << point << ": " << found;

    // The next swap, left alone, ends with the new Trov in place (the
    // staged build's program still counts, past the count that kills).
    rig.tools = {};
    const bool stagedLeft = fs::exists(rig.staged);
    EXPECT_EQ(rig.run(goneProcess(), false), stagedLeft ? 0 : 1) << point;
    EXPECT_EQ(whole(rig.installed), "3.3") << point;
    EXPECT_FALSE(fs::exists(rig.root / "Trov.app.new")) << point;
    EXPECT_FALSE(fs::exists(rig.root / "Trov.app.old")) << point;
  }
  EXPECT_GT(steps, 10);  // every step of the swap was reached
}

// A swap that cannot finish tells Trov why in a note beside the staged
// build, with the kind of cause, and the swap after the cause has gone
// takes the note away. (What an earlier swap left that will not go: see
// AnOldAppThatWillNotGoStopsTheNextSwap.)
TEST(UpdateSwapTests, ASwapThatCannotFinishLeavesTrovANoteOfWhy) {
  {
    // A full disk: the copy finds no room.
    SwapRig rig;
    const fs::path folder = rig.root / "small";
    createFolder(folder);
    auto disk = test::SmallFileSystem::mountOn(folder, 256 * 1024);
    if (!disk) GTEST_SKIP() << test::SmallFileSystem::whyNot();
    rig.installed = folder / "Trov.app";
    test::makeBundle(rig.installed, {.version = "3.2", .sign = false});
    disk->fill();
    EXPECT_EQ(rig.run(goneProcess(), false), 1);
    const auto failure = rig.failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->version, "3.3");
    EXPECT_EQ(failure->cause, Cause::room);
    EXPECT_TRUE(failure->why.starts_with("could not copy the staged build into place (/bin/cp: "))
        << failure->why;
    EXPECT_TRUE(failure->why.ends_with(": No space left on device)")) << failure->why;
    EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: " + failure->why});
    EXPECT_EQ(rig.installedVersion(), "3.2");
    EXPECT_FALSE(fs::exists(folder / "Trov.app.new"));

    disk->release();
    EXPECT_EQ(rig.run(goneProcess(), false), 0);
    EXPECT_EQ(rig.installedVersion(), "3.3");
    EXPECT_FALSE(rig.failure());
  }
  {
    // The installed app's folder may not be renamed.
    SwapRig rig;
    test::Unremovable fixed(rig.installed);
    if (!fixed.made()) GTEST_SKIP() << "cannot make a folder immutable here (needs root and ext4)";
    EXPECT_EQ(rig.run(goneProcess(), false), 1);
    const std::string why = "could not put the new app in place (cannot exchange " +
                            rig.installed.string() + ".new and " + rig.installed.string() +
                            ": Operation not permitted); the installed app is as it was";
    EXPECT_EQ(rig.lines(), std::vector<std::string>{"Update: " + why});
    EXPECT_EQ(rig.failure(), (UpdateSwap::Failure{"3.3", Cause::other, why}));
    EXPECT_EQ(rig.installedVersion(), "3.2");
    EXPECT_FALSE(fs::exists(rig.root / "Trov.app.new"));
    fixed.release();
    EXPECT_EQ(rig.run(goneProcess(), false), 0);
    EXPECT_EQ(rig.installedVersion(), "3.3");
    EXPECT_FALSE(rig.failure());
  }
}

}  // namespace
}  // namespace trov
