/*
 * Checks the ways the application ends: a quit by the person, a request from the shell or the
 * system, a restart into a newer installed copy, and the watchdog that ends the process when
 * termination does not complete. A quit asks first if files are being sent, then logs the queue
 * and lets the updater swap, and then asks the shell to terminate, whose answer comes back to the
 * model and must not repeat any of that. The tests judge this by the order of the log lines and by
 * what the rig recorded. Apart from one death test in real time, clock and queue move only when a
 * test moves them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>

#include "ModelRig.hpp"
#include "Support/Eventually.hpp"
#include "TrovCore/Model/QueueStore.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

// The log's lines that tell how the application ended, in order.
std::vector<std::string> quitLines(const test::ModelRig& rig) {
  // Matches by prefix, so "Quit cancelled" counts as well as "Quit (...)", and unrelated log lines
  // cannot upset the exact comparisons.
  std::vector<std::string> out;
  for (const auto& line : rig.logLines())
    if (line.starts_with("Quit") || line.starts_with("Asked to quit") ||
        line.starts_with("Restarting") || line.starts_with("Termination"))
      out.push_back(line);
  return out;
}

// The rig's shell: a termination request that reaches it comes back to
// the model as the delegate's would.
void answerTerminationAsTheShell(test::ModelRig& rig) {
  // Does its own counting, because it takes the place of the rig's handler. The false says that
  // the request does not come from the system.
  rig.quitting.terminate = [&rig] {
    ++rig.terminateAsks;
    rig.model->shouldTerminate(false);
  };
}

}  // namespace

// "Quit (empty queue)" is logged by quit() and "Asked to quit" by the request that comes back
// through the shell, so their order shows that the preparation is finished before the shell is
// asked. One swap after both shows that it ran once.
TEST(AppModelQuit, AnIdleQuitGoesAtOnceAndLogsItsQueueFirst) {
  test::ModelRig rig;
  answerTerminationAsTheShell(rig);
  auto& model = rig.start();
  model.quit();
  EXPECT_TRUE(model.terminating());
  EXPECT_FALSE(model.showConnect.get());
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.terminateAsks, 1);
  EXPECT_TRUE(rig.questions.empty());
  EXPECT_EQ(quitLines(rig), (std::vector<std::string>{"Quit (empty queue)", "Asked to quit"}));
  EXPECT_EQ(rig.updater->swaps, 1);
  EXPECT_FALSE(rig.updater->lastSwapSystemAsked);

  // The shell's will-terminate notice finds the preparation done.
  rig.events.fire(AppEvents::Kind::willTerminate);
  EXPECT_EQ(quitLines(rig), (std::vector<std::string>{"Quit (empty queue)", "Asked to quit"}));
  EXPECT_EQ(rig.updater->swaps, 1);
}

// Here the request enters at shouldTerminate without a quit() before it, so the two log lines come
// the other way round from an idle quit.
TEST(AppModelQuit, ARequestFromTheShellLogsItselfFirstAndSavesTheQueueAtOnce) {
  test::ModelRig rig;
  rig.process.environment["TROV_TOKEN"] = "token";
  auto& model = rig.start();
  rig.sendHeldFiles(3);
  EXPECT_TRUE(model.shouldTerminate(false));
  EXPECT_EQ(rig.questions.size(), 1u);  // answered "Quit"
  EXPECT_TRUE(model.terminating());
  EXPECT_EQ(quitLines(rig),
            (std::vector<std::string>{"Asked to quit", "Quit (3 files in the queue)"}));
  // The test gives the queue no turn between the request and this read, so the file must have been
  // written before shouldTerminate returned; a save left for later could be lost when the process
  // goes.
  const auto saved = QueueStore(QueueStore::defaultPath(Folders::under(rig.home.path()))).load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->items.size(), 3u);
}

TEST(AppModelQuit, WhileSendingThePersonIsAskedAndMayKeepGoing) {
  test::ModelRig rig;
  rig.process.environment["TROV_TOKEN"] = "token";
  answerTerminationAsTheShell(rig);
  auto& model = rig.start();
  rig.sendHeldFiles(3);

  // The answer is the index of the button in the question: 0 is "Quit", 1 is "Keep going".
  rig.answer = 1;  // "Keep going"
  model.quit();
  ASSERT_EQ(rig.questions.size(), 1u);
  EXPECT_EQ(rig.questions[0].message, "Stop sending and quit?");
  EXPECT_EQ(rig.questions[0].informative, "It carries on next time Trov opens.");
  EXPECT_EQ(rig.questions[0].buttons, (std::vector<std::string>{"Quit", "Keep going"}));
  // Keeping going must leave no trace of the quit: not terminating, the engine still running and
  // no swap made.
  EXPECT_FALSE(model.terminating());
  EXPECT_EQ(quitLines(rig), std::vector<std::string>{"Quit cancelled: kept sending"});
  EXPECT_TRUE(model.engine().isRunning());
  EXPECT_EQ(rig.updater->swaps, 0);

  rig.answer = 0;  // "Quit"
  model.quit();
  EXPECT_EQ(rig.questions.size(), 2u);
  EXPECT_TRUE(model.terminating());
  // Stopped runs still hand their last changes over from their workers:
  // wait until every one has ended.
  ASSERT_TRUE(rig.queue.runUntil([&] { return model.engine().activeItemIDs.get().empty(); }));
  // The request that follows is not asked again.
  EXPECT_EQ(rig.questions.size(), 2u);
  // The last line proves that the request did come back through the shell, and the question count
  // of 2, one for each quit(), that it was let through without a third.
  EXPECT_EQ(quitLines(rig),
            (std::vector<std::string>{"Quit cancelled: kept sending", "Quit (3 files in the queue)",
                                      "Asked to quit"}));
  ASSERT_TRUE(model.engine().job.get());
  // Nothing is left moving: what was in flight waits as queued.
  EXPECT_TRUE(std::none_of(model.engine().job.get()->items.begin(),
                           model.engine().job.get()->items.end(), [](const TransferItem& item) {
                             return item.state == ItemState::hashing ||
                                    item.state == ItemState::uploading ||
                                    item.state == ItemState::checking;
                           }));
}

// Three files are held, which would bring up the question if the person had quit. The updater is
// still called once, but with the flag that the system asked.
TEST(AppModelQuit, AQuitFromTheSystemIsNeverAskedAndLeavesTheUpdateStaged) {
  test::ModelRig rig;
  rig.process.environment["TROV_TOKEN"] = "token";
  auto& model = rig.start();
  rig.sendHeldFiles(3);
  EXPECT_TRUE(model.shouldTerminate(true));
  EXPECT_TRUE(rig.questions.empty());
  EXPECT_EQ(quitLines(rig), (std::vector<std::string>{"Asked to quit by the system",
                                                      "Quit (3 files in the queue)"}));
  EXPECT_EQ(rig.updater->swaps, 1);
  EXPECT_TRUE(rig.updater->lastSwapSystemAsked);
}

TEST(AppModelQuit, TheWatchdogEndsTheProcessFiveSecondsAfterAQuit) {
  test::ModelRig rig;  // the shell never ends the application
  auto& model = rig.start();
  model.quit();
  // The watchdog waits on a thread of its own. The clock may move only once that wait has begun;
  // moved earlier, it would leave the watchdog counting its five seconds from the later time.
  ASSERT_TRUE(test::eventually([&] { return rig.clock.sleepers() == 1; }));
  rig.queue.advance(toDuration(4900ms));
  EXPECT_EQ(rig.endedWith.load(), -1);  // its wait cannot end before its deadline
  rig.queue.advance(toDuration(100ms));
  // The process is ended from the watchdog's thread, so the result is polled for; -1 means that
  // nothing has ended it yet. 4900 ms and 100 ms make up the full 5 s.
  ASSERT_TRUE(test::eventually([&] { return rig.endedWith.load() != -1; }));
  EXPECT_EQ(rig.endedWith.load(), 0);
  EXPECT_EQ(quitLines(rig).back(), "Termination did not complete; ending the process");
}

TEST(AppModelQuit, TheWatchdogEndsAProcessWhoseLoopIsStuck) {
  // The threadsafe style runs the test afresh in a new process instead of carrying on from a bare
  // fork, which matters because the rig starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process and on the system clock, so this test really takes the
  // watchdog's five seconds.
  EXPECT_EXIT(
      {
        test::ModelRig rig;
        rig.sleeper = &SystemClock::shared();
        // The real way out, after telling what the log holds.
        rig.quitting.endProcess = [&rig](int status) {
          // EXPECT_EXIT matches its pattern against what the child wrote to stderr, so the log has
          // to be copied there before the process goes.
          for (const auto& line : rig.logLines()) std::cerr << line << "\n";
          std::cerr.flush();
          ::_exit(status);
        };
        auto& model = rig.start();
        model.quit();
        for (;;) pause();  // the main loop never turns again
      },
      testing::ExitedWithCode(0), "Quit \\(empty queue\\)(.|\n)*Termination did not complete");
}

// The second request must change nothing: one restart line with the first reason, one helper and
// one request to the shell. The rig's own shell only counts requests, so no "Asked to quit"
// follows and the watchdog gets its turn.
TEST(AppModelRestart, RestartsOnceThroughTheHelperAndItsWatchdog) {
  test::ModelRig rig;
  rig.bundle.bundle = "/opt/Trov.app";
  auto& model = rig.start();
  model.restartIntoInstalled("asked from the menu bar");
  model.restartIntoInstalled("asked again");
  rig.queue.runUntilIdle();
  EXPECT_EQ(quitLines(rig),
            (std::vector<std::string>{"Restarting into the newer Trov (asked from the menu bar)",
                                      "Quit (empty queue)"}));
  ASSERT_EQ(rig.spawned.size(), 1u);
  const auto expected = restartHelperArguments("/opt/Trov.app", 4242);
  // The first element is the program itself, so the helper's arguments are compared from the
  // second on.
  EXPECT_EQ(std::vector<std::string>(rig.spawned[0].begin() + 1, rig.spawned[0].end()), expected);
  EXPECT_EQ(rig.spawned[0][0], "/bin/sh");
  EXPECT_EQ(expected[2], "/opt/Trov.app");
  EXPECT_EQ(expected[3], "4242");
  EXPECT_EQ(rig.terminateAsks, 1);

  ASSERT_TRUE(test::eventually([&] { return rig.clock.sleepers() == 1; }));
  rig.queue.advance(toDuration(5s));
  ASSERT_TRUE(test::eventually([&] { return rig.endedWith.load() == 0; }));
  EXPECT_EQ(quitLines(rig).back(),
            "Termination did not complete; ending the process for the restart");
}

namespace {

// A bundled copy at 3.1.7 whose bundle on disk says `onDisk`; the person was
// last active `idle` seconds ago.
struct UnderneathRig {
  explicit UnderneathRig(const std::string& onDisk) {
    rig.bundle.build = "3.1.7";
    rig.bundle.bundle = rig.home.path() / "Trov.app";
    install(onDisk);
    // Reads the member at each call, so a test can change `idle` after the start. The lambda holds
    // `this`, so the rig must stay where it was built.
    rig.quitting.idleSeconds = [this] { return idle; };
  }
  void install(const std::string& version) {
    rig.home.write("Trov.app/Contents/Info.plist",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                   "<key>CFBundleVersion</key><string>" +
                       version + "</string></dict></plist>");
  }
  // Moves the wall clock only, so the queue's timers stay where they are.
  void later(std::chrono::seconds by) { rig.clock.setNow(rig.clock.now() + by); }
  // Counts the exact sentence for 3.1.8 over 3.1.7; a notice about another pair of versions is not
  // counted.
  long seenLines() const {
    const auto lines = rig.logLines();
    return std::count(lines.begin(), lines.end(),
                      "Trov 3.1.8 has been installed underneath 3.1.7; restarting into it when "
                      "nothing is moving");
  }

  test::ModelRig rig;
  std::optional<double> idle = 5;
};

}  // namespace

TEST(AppModelUnderneath, RestartsQuietlyOnlyWhenIdleAndSettled) {
  UnderneathRig u("3.1.8");
  auto& model = u.rig.start();
  model.checkInstalledUnderneath();
  model.checkInstalledUnderneath();
  // Two checks, one line: a copy already noticed is not logged again.
  EXPECT_EQ(u.seenLines(), 1);
  EXPECT_TRUE(u.rig.spawned.empty());

  u.idle = 600;  // away long enough, but Trov started under 300 s ago
  model.checkInstalledUnderneath();
  EXPECT_TRUE(u.rig.spawned.empty());
  // This brings the time since the start to exactly 300 s, which is already enough.
  u.later(std::chrono::seconds(300));
  model.checkInstalledUnderneath();
  ASSERT_EQ(u.rig.spawned.size(), 1u);
  EXPECT_TRUE(model.terminating());
  const auto lines = u.rig.logLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "Restarting into the newer Trov (quietly, nothing moving and the computer idle)"),
      lines.end());
}

// The day runs from the check that first notices the copy, not from the start. The notice comes at
// 3600 s; 86,399 s later Trov has been up for 89,999 s, more than a day, and still makes no offer.
// One more second completes the 86,400.
TEST(AppModelUnderneath, OffersAfterADayOfBusinessAndWithdrawsForAnOlderCopy) {
  UnderneathRig u("3.1.8");
  u.idle.reset();  // nobody can tell: never idle
  auto& model = u.rig.start();
  u.later(std::chrono::seconds(3600));
  model.checkInstalledUnderneath();
  u.later(std::chrono::seconds(86'399));
  model.checkInstalledUnderneath();
  EXPECT_FALSE(model.restartWaiting.get());
  u.later(std::chrono::seconds(1));
  model.checkInstalledUnderneath();
  EXPECT_TRUE(model.restartWaiting.get());
  EXPECT_TRUE(u.rig.spawned.empty());

  // An equal copy installed over it withdraws the offer, and a newer one
  // is noticed (and logged) afresh.
  u.install("3.1.7");
  model.checkInstalledUnderneath();
  EXPECT_FALSE(model.restartWaiting.get());
  u.install("3.1.8");
  model.checkInstalledUnderneath();
  EXPECT_EQ(u.seenLines(), 2);
}

// With 5 s of idleness and 120 s since the start, neither condition for a quiet restart is met, so
// the variable must override both. It does not bring the check forward: at 119 s nothing has
// happened.
TEST(AppModelUnderneath, TheEnvironmentMakesTheFirstCheckRestart) {
  UnderneathRig u("3.1.8");
  u.rig.process.environment["TROV_UNDERNEATH_NOW"] = "";
  u.rig.start();
  u.rig.queue.advance(toDuration(119s));
  EXPECT_TRUE(u.rig.spawned.empty());
  u.rig.queue.advance(toDuration(1s));
  EXPECT_EQ(u.rig.spawned.size(), 1u);
}

TEST(AppModelUnderneath, AnOlderOrUnreadableCopyOrAnUnbundledBuildIsNothing) {
  for (const std::string onDisk : {"3.1.6", "3.1.7", "not a version"}) {
    SCOPED_TRACE(onDisk);
    UnderneathRig u(onDisk);
    u.idle = 10'000;
    auto& model = u.rig.start();
    // Set beforehand, so that finding it false shows the check withdrew the offer.
    model.restartWaiting.set(true);
    model.checkInstalledUnderneath();
    EXPECT_FALSE(model.restartWaiting.get());
    EXPECT_TRUE(u.rig.spawned.empty());
  }
  UnderneathRig u("3.1.8");
  // Idle for long and with the variable set, this copy would restart if it had a bundle
  // identifier; without one the newer copy is not even logged.
  u.rig.bundle.identifier.reset();
  u.idle = 10'000;
  u.rig.process.environment["TROV_UNDERNEATH_NOW"] = "1";
  u.rig.start().checkInstalledUnderneath();
  EXPECT_EQ(u.seenLines(), 0);
  EXPECT_TRUE(u.rig.spawned.empty());
}

// A teardown that hangs is what the watchdog is for: the model going (its
// workers stopped and waited for) does not stop it.
TEST(AppModelQuit, TheWatchdogOutlivesTheModel) {
  test::ModelRig rig;
  auto& model = rig.start();
  model.quit();
  // Destroys the model in a queue task after quit() has returned. The `model` reference is
  // dangling from then on, so the rest of the test goes through the rig.
  rig.queue.post([&] { rig.model.reset(); });
  rig.queue.runUntilIdle();
  ASSERT_FALSE(rig.model);
  ASSERT_TRUE(test::eventually([&] { return rig.clock.sleepers() == 1; }));
  rig.queue.advance(toDuration(5s));
  ASSERT_TRUE(test::eventually([&] { return rig.endedWith.load() != -1; }));
  EXPECT_EQ(rig.endedWith.load(), 0);
  EXPECT_EQ(quitLines(rig).back(), "Termination did not complete; ending the process");
}
