/*
 * Checks the timing and threading primitives: the main queues, the clocks and Published. With
 * ManualClock and ManualMainQueue a test moves time itself through advance, so waits of many
 * minutes finish at once and callback order is exact. Where a test starts its own thread, one side
 * waits until the other is blocked or asleep before it posts, advances or stops. ThreadMainQueue
 * and SystemClock run in real time, under generous limits.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/Cancelled.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Support/Eventually.hpp"
#include "Support/ThreadsAtRest.hpp"

using namespace trov;
using namespace std::chrono_literals;

TEST(ManualMainQueue, RunsLongTimersInstantlyAndInDueOrder) {
  ManualClock clock;
  ManualMainQueue queue(clock);
  std::vector<std::string> ran;
  const MonoTime start = clock.monotonicNow();
  // The returned timers are held in variables because dropping one cancels it.
  auto late = queue.schedule(1200s, [&] { ran.push_back("1200"); });
  auto early = queue.schedule(60s, [&] { ran.push_back("60"); });
  auto same1 = queue.schedule(500ms, [&] { ran.push_back("0.5a"); });
  auto same2 = queue.schedule(500ms, [&] { ran.push_back("0.5b"); });
  queue.post([&] { ran.push_back("now"); });

  // 1199 s takes in the post and the timers at 0.5 s and 60 s but stops one second short of the
  // last; equal due times keep the order of scheduling.
  queue.advance(1199s);
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "0.5a", "0.5b", "60"}));
  queue.advance(1s);
  EXPECT_EQ(ran.back(), "1200");
  EXPECT_EQ(clock.monotonicNow() - start, toDuration(1200s));
}

TEST(ManualMainQueue, CancelledAndDroppedTimersNeverRun) {
  ManualClock clock;
  ManualMainQueue queue(clock);
  int ran = 0;
  auto cancelled = queue.schedule(1s, [&] { ++ran; });
  cancelled.cancel();
  {
    // The handle dies at the closing brace, before the timer is due, which must work like an
    // explicit cancel().
    auto dropped = queue.schedule(1s, [&] { ++ran; });
  }
  queue.advance(5s);
  EXPECT_EQ(ran, 0);
}

TEST(ManualMainQueue, RepeatingTimerRunsEachIntervalUntilCancelled) {
  ManualClock clock;
  ManualMainQueue queue(clock);
  int ticks = 0;
  Timer ticker = queue.scheduleRepeating(500ms, [&] { ++ticks; });
  // 30 s / 500 ms = 60 runs, with the one due at exactly 30 s included.
  queue.advance(30s);
  EXPECT_EQ(ticks, 60);
  ticker.cancel();
  queue.advance(30s);
  EXPECT_EQ(ticks, 60);
}

TEST(ManualMainQueue, RunUntilTakesPostsFromWorkers) {
  ManualClock clock;
  ManualMainQueue queue(clock);
  int result = 0;
  // Declared after queue and result, the thread is joined before either is destroyed.
  std::jthread worker([&] {
    // Posts only once the test waits in runUntil.
    while (!test::otherThreadsAreBlocked()) std::this_thread::yield();
    queue.post([&] {
      EXPECT_TRUE(queue.isCurrent());
      result = 42;
    });
  });
  EXPECT_TRUE(queue.runUntil([&] { return result == 42; }));
}

TEST(ThreadMainQueue, RunsPostsAndTimersOnItsOwnThreadInOrder) {
  ThreadMainQueue queue;
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> order;
  bool onQueue = true;
  auto timer = queue.schedule(30ms, [&] {
    std::lock_guard lock(m);
    order.push_back(2);
    cv.notify_all();
  });
  queue.post([&] {
    std::lock_guard lock(m);
    onQueue = onQueue && queue.isCurrent();
    order.push_back(1);
  });
  std::unique_lock lock(m);
  // wait_for releases the mutex while waiting, so both callbacks can take it; 5 s is only the
  // limit for failure.
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(queue.isCurrent());
}

TEST(ManualClock, SleepersWakeWhenTimePassesAndOnCancellation) {
  ManualClock clock;
  std::atomic<bool> woke = false;
  std::jthread sleeper([&](std::stop_token) {
    clock.sleep(toDuration(10s), {});
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  clock.advance(toDuration(9s));
  // Woken by the advance, the sleeper looks at the time and sleeps again.
  ASSERT_TRUE(test::eventually(test::otherThreadsAreBlocked));
  EXPECT_FALSE(woke);
  EXPECT_EQ(clock.sleepers(), 1);
  // 9 s + 1 s reaches the 10 s deadline exactly, which must be enough to wake the sleeper.
  clock.advance(toDuration(1s));
  sleeper.join();
  EXPECT_TRUE(woke);

  std::stop_source stop;
  std::atomic<bool> cancelled = false;
  std::jthread waiter([&] {
    try {
      // The clock is not advanced again, so only the stop request can end this sleep.
      clock.sleep(toDuration(3600s), stop.get_token());
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  stop.request_stop();
  waiter.join();
  EXPECT_TRUE(cancelled);
}

TEST(SystemClock, SleepEndsAtOnceOnCancellation) {
  std::stop_source stop;
  const auto start = std::chrono::steady_clock::now();
  std::jthread stopper([&] {
    // Stops only once the test sleeps.
    while (!test::otherThreadsAreBlocked()) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_THROW(SystemClock::shared().sleep(toDuration(60s), stop.get_token()), Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Published, ObserversSeeEachChangeUntilUnsubscribed) {
  Published<int> value(1);
  std::vector<int> seen;
  auto sub = value.subscribe([&](const int& v) { seen.push_back(v); });
  value.set(2);
  value.modify([](int& v) { v += 3; });
  sub.cancel();
  value.set(9);
  // The starting value 1 is not delivered on subscribing; set gives 2, modify gives 2 + 3 = 5, and
  // 9 comes after the cancel.
  EXPECT_EQ(seen, (std::vector<int>{2, 5}));
  EXPECT_EQ(value.get(), 9);
}
