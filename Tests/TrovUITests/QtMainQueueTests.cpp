/*
 * Checks that work handed to the queue runs on the main thread, in order, and stops once
 * cancelled. Each test makes the Qt application first, then starts its work through runLoop, which
 * spins an event loop until a callback calls done. The results are plain variables without a lock,
 * so they are read only after the loop has ended.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <thread>
#include <vector>

#include "QtTestApp.hpp"
#include "TrovDesign/QtMainQueue.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

// Runs the Qt event loop until `done` is called; a long guard against a hang.
void runLoop(const std::function<void(std::function<void()> done)>& start) {
  test::qtApp();
  QEventLoop loop;
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, [&] {
    ADD_FAILURE() << "the event loop was never told to stop";
    loop.quit();
  });
  guard.start(30'000);
  // Work starts before exec(), which forgets an earlier quit(): done must be called from a queued
  // callback, not directly inside start.
  start([&loop] { loop.quit(); });
  loop.exec();
}

}  // namespace

TEST(QtMainQueue, RunsWorkFromAnyThreadOnTheMainThreadInOrder) {
  test::qtApp();
  QtMainQueue queue;
  EXPECT_TRUE(queue.isCurrent());
  std::vector<int> ran;
  bool currentThere = false;
  bool currentOnWorker = true;
  runLoop([&](std::function<void()> done) {
    std::thread worker([&, done] {
      currentOnWorker = queue.isCurrent();
      for (int i = 0; i < 100; ++i) queue.post([&ran, i] { ran.push_back(i); });
      // Posted last, so by the time it ends the loop all 100 numbers have run if order holds.
      queue.post([&, done] {
        currentThere = queue.isCurrent();
        done();
      });
    });
    worker.detach();
  });
  EXPECT_FALSE(currentOnWorker);
  EXPECT_TRUE(currentThere);
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(ran[i], i);
}

TEST(QtMainQueue, TimersRunByDueTimeAndNeverOnceCancelled) {
  test::qtApp();
  QtMainQueue queue;
  std::vector<int> ran;
  std::vector<Timer> timers;
  runLoop([&](std::function<void()> done) {
    for (int ms : {30, 10, 20})
      timers.push_back(queue.schedule(toDuration(std::chrono::milliseconds(ms)), [&, ms, done] {
        ran.push_back(ms);
        if (ms == 30) done();
      }));
    // Due before the 30 ms timer that ends the loop, so a failed cancel would show up as a 15 in
    // ran.
    timers.push_back(queue.schedule(toDuration(15ms), [&] { ran.push_back(15); }));
    timers.back().cancel();
    // A dropped handle cancels its timer too.
    (void)queue.schedule(toDuration(5ms), [&] { ran.push_back(5); });
  });
  EXPECT_EQ(ran, (std::vector<int>{10, 20, 30}));
}

TEST(QtMainQueue, ARepeatingTimerSetFromAWorkerRunsOnTheMainThreadUntilCancelled) {
  test::qtApp();
  QtMainQueue queue;
  Timer repeating, after;
  int repeats = 0;
  bool onMain = true;
  runLoop([&](std::function<void()> done) {
    std::thread([&, done] {
      repeating = queue.scheduleRepeating(toDuration(5ms), [&, done] {
        onMain = onMain && queue.isCurrent();
        if (++repeats == 3) {
          repeating.cancel();
          // Waits ten periods of 5 ms, so a repeat that survived the cancel would push the count
          // past 3.
          after = queue.schedule(toDuration(50ms), done);
        }
      });
    }).join();
  });
  EXPECT_EQ(repeats, 3);
  EXPECT_TRUE(onMain);
}
