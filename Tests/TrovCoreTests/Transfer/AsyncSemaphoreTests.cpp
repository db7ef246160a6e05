/*
 * Drives a counting semaphore from real threads to check blocking, first-come waking, growth past
 * the starting count and behaviour under contention. The waiting count tells a test that a thread
 * has parked, so signals are sent at a known moment instead of after a guessed delay.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "Support/Eventually.hpp"
#include "TrovCore/Transfer/AsyncSemaphore.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

using test::eventually;

TEST(AsyncSemaphore, WithoutPermitsTheFirstWaitBlocksUntilASignal) {
  // A negative start acts as zero: one signal frees the waiter even from -3.
  for (const int permits : {0, -3}) {
    AsyncSemaphore semaphore(permits);
    EXPECT_EQ(semaphore.available(), 0);
    std::atomic<bool> passed{false};
    std::jthread waiter([&] {
      semaphore.wait();
      passed = true;
    });
    // Signalling before the waiter parks would just store a permit, and the blocking would go
    // untested.
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));
    EXPECT_FALSE(passed);
    semaphore.signal();
    waiter.join();
    EXPECT_TRUE(passed);
    EXPECT_EQ(semaphore.available(), 0);
  }
}

TEST(AsyncSemaphore, WakesWaitersInTheOrderTheyCame) {
  AsyncSemaphore semaphore(0);
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      semaphore.wait();
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Seeing each waiter parked before starting the next fixes the order of arrival.
    ASSERT_TRUE(eventually([&] { return semaphore.waiting() == i + 1; }));
  }
  for (std::size_t woken = 1; woken <= 3; ++woken) {
    semaphore.signal();
    // Signalling again before this push could let two woken threads race for the mutex and record
    // the wrong order.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return order.size() == woken;
    }));
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // A permit given to a waiter never passes through `available`.
  EXPECT_EQ(semaphore.available(), 0);
}

TEST(AsyncSemaphore, SignalsBeyondTheStartCountAddPermits) {
  AsyncSemaphore semaphore(1);
  semaphore.signal();
  semaphore.signal();
  EXPECT_EQ(semaphore.available(), 3);
  for (int i = 0; i < 3; ++i) semaphore.wait();
  EXPECT_EQ(semaphore.available(), 0);
  EXPECT_EQ(semaphore.waiting(), 0);
}

// Many workers taking and giving back two permits: a signal lost between a
// waiter's test and its parking would leave a worker blocked for good.
TEST(AsyncSemaphore, LosesNoWakeUpUnderContention) {
  constexpr int kPermits = 2;
  constexpr int kWorkers = 8;
  constexpr int kRounds = 2'000;
  AsyncSemaphore semaphore(kPermits);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  std::vector<std::jthread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        semaphore.wait();
        const int now = ++inside;
        int seen = most.load();
        // A failed exchange reloads `seen`, so the loop ends once the recorded peak is at least
        // `now`.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (r % 7 == 0) std::this_thread::yield();
        // Must come before the signal: otherwise the next worker could enter while this one is
        // still counted, giving a peak of 3 with two permits.
        --inside;
        semaphore.signal();
      }
      ++finished;
    });
  }
  const bool done = eventually([&] { return finished == kWorkers; });
  if (!done) {
    ADD_FAILURE() << "workers stuck; a wake-up was lost";
    for (int i = 0; i < kWorkers; ++i) semaphore.signal();  // let them drain
  }
  // Destroying the threads joins them, so the counts below are final.
  workers.clear();
  EXPECT_LE(most.load(), kPermits);
  EXPECT_EQ(semaphore.available(), kPermits);
}

}  // namespace
}  // namespace trov
