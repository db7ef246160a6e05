#include <gtest/gtest.h>

#include <algorithm>

#include "ModelRig.hpp"
#include "Platform/SessionEvents.hpp"
#include "TrovApp/App/AppDelegate.hpp"

using namespace trov;

namespace {

// The rig's model behind a delegate, with the notices of a stand-in
// session manager wired as the program wires logind's.
struct DelegateRig {
  DelegateRig() {
    rig.quitting.terminate = [this] { delegate.terminationRequested(false); };
  }
  AppModel& start() {
    auto& model = rig.start();
    delegate.setModel(&model);
    return model;
  }
  long logged(const std::string& line) const {
    const auto lines = rig.logLines();
    return std::count(lines.begin(), lines.end(), line);
  }

  test::ModelRig rig;
  int loopEnds = 0;
  int wired = 0;
  AppDelegate delegate{{.windows = rig.windows,
                        .notifier = rig.notifier,
                        .endLoop = [this] { ++loopEnds; },
                        .wire = [this](AppModel&) { ++wired; }}};
  FakeSessionEvents session{{.sleep =
                                 [this](bool asleep) {
                                   if (asleep)
                                     delegate.willSleep();
                                   else
                                     delegate.didWake();
                                 },
                             .shutdown =
                                 [this](bool down) {
                                   if (down) delegate.terminationRequested(true);
                                 }}};
};

}  // namespace

TEST(AppDelegate, WiresOnceAndOpensSettingsAtLaunchOnlyWhenSignedOut) {
  for (const bool signedIn : {false, true}) {
    SCOPED_TRACE(signedIn);
    DelegateRig d;
    if (signedIn) d.rig.process.environment["TROV_TOKEN"] = "token";
    auto& model = d.start();
    d.delegate.setModel(&model);
    EXPECT_EQ(d.wired, 1);
    d.delegate.didFinishLaunching();
    EXPECT_EQ(d.rig.notifier.authorizationRequests, 1);
    EXPECT_EQ(d.rig.windows.settingsOpened, signedIn ? 0 : 1);
  }
}

TEST(AppDelegate, AnUnbundledBuildAsksNoNotificationsAndReopeningOpensSettings) {
  DelegateRig d;
  d.rig.bundle.identifier.reset();
  d.rig.process.environment["TROV_TOKEN"] = "token";
  d.start();
  d.delegate.didFinishLaunching();
  EXPECT_EQ(d.rig.notifier.authorizationRequests, 0);
  EXPECT_TRUE(d.delegate.shouldHandleReopen(true));
  EXPECT_EQ(d.rig.windows.settingsOpened, 0);
  EXPECT_TRUE(d.delegate.shouldHandleReopen(false));
  EXPECT_EQ(d.rig.windows.settingsOpened, 1);
}

TEST(AppDelegate, SleepingTwiceHoldsOnceAndWakingLetsGo) {
  DelegateRig d;
  auto& model = d.start();
  model.engine().ensureJob("", "", "Example Films");
  const int checks = d.rig.finder->changesSignalled;
  d.session.sleep(true);
  d.session.sleep(true);
  EXPECT_EQ(d.logged("The computer is asleep; picking up on wake"), 1);
  EXPECT_FALSE(model.engine().isRunning());
  d.session.sleep(false);
  EXPECT_TRUE(model.engine().isRunning());
  d.rig.queue.runUntilIdle();
  // Waking also checks the Finder for changes.
  EXPECT_EQ(d.rig.finder->changesSignalled, checks + 1);
}

TEST(AppDelegate, AShutDownIsAQuitFromTheSystemThatIsNeverAsked) {
  DelegateRig d;
  d.rig.process.environment["TROV_TOKEN"] = "token";
  auto& model = d.start();
  d.rig.sendHeldFiles(1);
  ASSERT_TRUE(model.transferActive());
  d.session.shutdown(true);
  EXPECT_TRUE(d.rig.questions.empty());
  EXPECT_TRUE(model.terminating());
  EXPECT_EQ(d.loopEnds, 1);
  EXPECT_EQ(d.logged("Asked to quit by the system"), 1);
  EXPECT_TRUE(d.rig.updater->lastSwapSystemAsked);
}

TEST(AppDelegate, AQuitThePersonKeepsGoingFromLeavesTheLoopRunning) {
  DelegateRig d;
  d.rig.process.environment["TROV_TOKEN"] = "token";
  auto& model = d.start();
  d.rig.sendHeldFiles(1);
  ASSERT_TRUE(model.transferActive());
  d.rig.answer = 1;  // "Keep going"
  EXPECT_FALSE(d.delegate.terminationRequested(false));
  EXPECT_EQ(d.loopEnds, 0);
  EXPECT_FALSE(model.terminating());

  // The menu's Quit, answered "Quit": the request that follows is not asked.
  d.rig.answer = 0;
  model.quit();
  d.rig.queue.runUntilIdle();
  EXPECT_EQ(d.rig.questions.size(), 2u);
  EXPECT_EQ(d.loopEnds, 1);
}

TEST(AppDelegate, OnlySixReasonsMakeAQuitTheSystems) {
  for (const char* reason : {"logo", "rlgo", "rrst", "rsdn", "rest", "shut"})
    EXPECT_TRUE(quitCameFromSystem(QuitEvent{"aevt", "quit", reason})) << reason;
  EXPECT_FALSE(quitCameFromSystem(std::nullopt));
  EXPECT_FALSE(quitCameFromSystem(QuitEvent{"aevt", "quit", std::nullopt}));
  EXPECT_FALSE(quitCameFromSystem(QuitEvent{"aevt", "quit", "user"}));
  EXPECT_FALSE(quitCameFromSystem(QuitEvent{"aevt", "odoc", "logo"}));
  EXPECT_FALSE(quitCameFromSystem(QuitEvent{"misc", "quit", "shut"}));
}

namespace {

class FakeWindowList final : public WindowList {
 public:
  void closeMenuBarPanel() override { done.push_back("close panel"); }
  void activate() override { done.push_back("activate"); }
  std::optional<std::vector<std::string>> applicationMenu() const override { return menu; }
  void performApplicationMenuItem(std::size_t index) override {
    done.push_back("perform " + menu->at(index));
  }
  std::vector<Window> windows() const override { return shown; }
  void bringForward(std::size_t index) override {
    done.push_back("forward " + shown.at(index).title);
  }

  std::optional<std::vector<std::string>> menu;
  std::vector<Window> shown;
  std::vector<std::string> done;
};

}  // namespace

TEST(OpenSettings, RunsTheMenusSettingsItemAndBringsVisibleSettingsWindowsForward) {
  struct Case {
    std::string item;
    bool matches;
  };
  const Case cases[] = {
      {"Settings\u2026", true},       {"Settings...", true},        {"Settings", true},
      {"PREFERENCES", true},          {"Preferences\u2026", true},  {"Trov Settings", false},
      {"Trov Settings\u2026", false}, {"Settings for Trov", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    FakeWindowList list;
    list.menu = std::vector<std::string>{"About Trov", c.item, "Quit Trov"};
    openSettings(list);
    std::vector<std::string> expected = {"close panel", "activate"};
    if (c.matches) expected.push_back("perform " + c.item);
    EXPECT_EQ(list.done, expected);
  }

  FakeWindowList list;  // no application menu at all
  list.shown = {{"Settings", true},
                {"Trov Settings", true},
                {"Settings", false},
                {"Activity", true},
                {"Settings of mine", true}};
  openSettings(list);
  EXPECT_EQ(list.done, (std::vector<std::string>{"close panel", "activate", "forward Settings",
                                                 "forward Trov Settings"}));
}
