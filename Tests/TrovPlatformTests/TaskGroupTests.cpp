#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "Platform/Cancelled.hpp"
#include "Platform/Clock.hpp"
#include "Platform/TaskGroup.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, GoingAwayStopsEveryTaskAndTheOnesTheyStart) {
  std::atomic<int> stopped{0};
  std::atomic<bool> startedLate{false};
  {
    TaskGroup tasks;
    tasks.start([](std::stop_token) {});  // ends at once
    for (int i = 0; i < 3; ++i) {
      tasks.start([&, i](std::stop_token stop) {
        ManualClock never;
        try {
          never.sleep(1h, stop);
        } catch (const Cancelled&) {
          ++stopped;
        }
        // As a failed node download does: it starts more work as it ends.
        if (i == 0) tasks.start([&](std::stop_token late) { startedLate = late.stop_requested(); });
      });
    }
  }
  EXPECT_EQ(stopped.load(), 3);
  EXPECT_TRUE(startedLate.load());
}

TEST(WorkerPool, RunsJobsInOrderAndTakesBackTheOnesNotStarted) {
  std::mutex mutex;
  std::vector<int> ran;
  std::atomic<bool> release{false};
  std::atomic<bool> blocking{false};
  int owner = 0;
  {
    WorkerPool pool(1);
    pool.submit(nullptr, [&] {
      blocking = true;
      while (!release) std::this_thread::yield();
    });
    while (!blocking) std::this_thread::yield();
    for (int i = 0; i < 4; ++i) {
      pool.submit(i % 2 ? &owner : nullptr, [&, i] {
        std::lock_guard lock(mutex);
        ran.push_back(i);
      });
    }
    EXPECT_EQ(pool.withdraw(&owner), 2u);  // 1 and 3: queued behind the blocked job
    release = true;
    pool.submit(nullptr, [&] {
      std::lock_guard lock(mutex);
      ran.push_back(9);
    });
    while (true) {
      std::lock_guard lock(mutex);
      if (ran.size() == 3) break;
    }
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 2, 9}));
}

TEST(WorkerPool, RunsAJobOnTheCallerOnlyInAFreePlace) {
  WorkerPool pool(1);
  std::thread::id ranOn;
  EXPECT_TRUE(pool.tryRunHere([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());

  // While the caller holds the only place, a job handed over waits for it.
  std::atomic<bool> ranOnWorker{false};
  std::atomic<bool> refused{false};
  EXPECT_TRUE(pool.tryRunHere([&] {
    pool.submit(nullptr, [&] { ranOnWorker = true; });
    refused = !pool.tryRunHere([] {});  // the place is taken, and a job waits
    EXPECT_FALSE(ranOnWorker.load());
  }));
  EXPECT_TRUE(refused.load());
  pool.waitUntilIdle();
  EXPECT_TRUE(ranOnWorker.load());
}

}  // namespace
}  // namespace trov
