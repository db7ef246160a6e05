/*
 * Drives an AppDelegate through launch, reopen, sleep, wake and quit, and checks the effects on
 * the model, windows, notifier, log and event loop. DelegateRig joins the pieces: session notices
 * go to the delegate, and the model's own quit comes back to it through the rig's terminate
 * callback. Settings such as the token or the bundle identifier are put in place before start(),
 * and work left on the rig's queue runs only when a test drains it.
 */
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
  // The false marks a quit that does not come from the system; the session's shutdown notice
  // passes true.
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

  // Declared first because the delegate's initializer uses the rig's windows and notifier; it is
  // also destroyed last, after the delegate and session that refer to it.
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
    // start() has already set this model, so a second call shows that wiring is not repeated.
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
  // With true no window is opened, and with false settings opens once. The token keeps launch from
  // opening it, so the count starts at 0.
  EXPECT_TRUE(d.delegate.shouldHandleReopen(true));
  EXPECT_EQ(d.rig.windows.settingsOpened, 0);
  EXPECT_TRUE(d.delegate.shouldHandleReopen(false));
  EXPECT_EQ(d.rig.windows.settingsOpened, 1);
}

TEST(AppDelegate, SleepingTwiceHoldsOnceAndWakingLetsGo) {
  DelegateRig d;
  auto& model = d.start();
  model.engine().ensureJob("", "", "Example Films");
  // Taken as a baseline, since starting may already have signalled changes.
  const int checks = d.rig.finder->changesSignalled;
  d.session.sleep(true);
  d.session.sleep(true);
  EXPECT_EQ(d.logged("The computer is asleep; picking up on wake"), 1);
  EXPECT_FALSE(model.engine().isRunning());
  d.session.sleep(false);
  // The engine runs again as soon as the notice returns, while the Finder check is expected only
  // after the queue is drained.
  EXPECT_TRUE(model.engine().isRunning());
  d.rig.queue.runUntilIdle();
  // Waking also checks the Finder for changes.
  EXPECT_EQ(d.rig.finder->changesSignalled, checks + 1);
}

TEST(AppDelegate, AShutDownIsAQuitFromTheSystemThatIsNeverAsked) {
  DelegateRig d;
  d.rig.process.environment["TROV_TOKEN"] = "token";
  auto& model = d.start();
  // An active transfer is what makes an ordinary quit ask, as the next test shows; without it the
  // empty question list would prove nothing.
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
  // One question from the refused request and one from the menu's Quit. A third would mean the
  // follow-up request had asked again.
  EXPECT_EQ(d.rig.questions.size(), 2u);
  EXPECT_EQ(d.loopEnds, 1);
}
