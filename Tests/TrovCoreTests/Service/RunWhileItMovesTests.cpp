#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "Platform/Cancelled.hpp"
#include "Support/SimulatedTime.hpp"
#include "TrovCore/Service/RunWhileItMoves.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

// A work that blocks until its token stops, then throws as a transfer
// would, or returns 7 when told to finish.
struct Work {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool finish = false;

  int operator()(std::stop_token token) {
    std::unique_lock lock(mutex);
    changed.wait(lock, token, [&] { return finish; });
    if (finish) return 7;
    throw Cancelled();
  }
  void finishNow() {
    std::lock_guard lock(mutex);
    finish = true;
    changed.notify_all();
  }
};

struct Attempt {
  test::SimulatedTime time;
  StallWatcher watcher{StallTiming{&time, &time, 1s}};
  StallWatch watch{45, 180};
  // The count of bytes moved as a function of the time since the start, so
  // what the watcher reads at each tick does not depend on thread timing.
  std::function<std::int64_t(Seconds)> movedAt = [](Seconds) { return 0; };
  Work work;
  std::stop_source caller;
  MonoTime start = time.monotonicNow();

  // The outcome: the result, or the error's text, or "cancelled".
  std::future<std::string> launch(std::int64_t length) {
    return std::async(std::launch::async, [this, length] {
      try {
        const int r = runWhileItMoves(
            length, watch, [this] { return movedAt(time.monotonicNow() - start); }, std::ref(work),
            caller.get_token(), watcher);
        return std::to_string(r);
      } catch (const TrovAPIError& e) {
        return e.errorDescription();
      } catch (const Cancelled&) {
        return std::string("cancelled");
      }
    });
  }

  // A send that ends on its own after the watcher's first look: its outcome.
  std::string endAfterOneLook() {
    auto outcome = launch(1'000);
    if (!time.step(1)) return "the watcher never looked";
    work.finishNow();
    return outcome.get();
  }

  // Moves time a tick at a time until the run ends; how long that took.
  Seconds driveUntil(std::future<std::string>& outcome) {
    while (outcome.wait_for(0s) != std::future_status::ready) time.step(1, 1s);
    return time.monotonicNow() - start;
  }
};

TEST(RunWhileItMoves, AbandonsASendWhoseBytesStopMoving) {
  Attempt run;
  auto outcome = run.launch(1'000);
  const Seconds took = run.driveUntil(outcome);
  EXPECT_EQ(outcome.get(), "The trov stopped taking this piece; sending it again.");
  EXPECT_EQ(took, Seconds(46));
}

TEST(RunWhileItMoves, MovementRestartsTheWaitAndTheAnswerHasItsOwnLimit) {
  Attempt run;
  // Bytes move for ten seconds, the last of them at 10 s; any change counts,
  // also one to a smaller count.
  run.movedAt = [](Seconds t) -> std::int64_t {
    if (t < Seconds(5)) return static_cast<std::int64_t>(t.count()) * 100;
    if (t < Seconds(10)) return 300;
    return 1'000;
  };
  auto outcome = run.launch(1'000);
  const Seconds took = run.driveUntil(outcome);
  EXPECT_EQ(outcome.get(), "The trov took every byte and did not answer; sending it again.");
  EXPECT_EQ(took, Seconds(10 + 181));
}

TEST(RunWhileItMoves, OneWatcherJudgesEachSendOnItsOwn) {
  Attempt run;
  auto stalled = run.launch(1'000);
  // A second send under the same watcher whose bytes move every second.
  Work moving;
  auto steady = std::async(std::launch::async, [&] {
    return runWhileItMoves(
        1'000, run.watch,
        [&] {
          return static_cast<std::int64_t>(Seconds(run.time.monotonicNow() - run.start).count());
        },
        std::ref(moving), {}, run.watcher);
  });
  // The watcher goes on ticking for the other send while this one ends.
  EXPECT_GE(run.driveUntil(stalled), Seconds(46));
  EXPECT_EQ(stalled.get(), "The trov stopped taking this piece; sending it again.");
  EXPECT_EQ(steady.wait_for(0s), std::future_status::timeout);
  moving.finishNow();
  EXPECT_EQ(steady.get(), 7);
}

TEST(RunWhileItMoves, AnEmptyChunkWaitsOnlyForTheAnswer) {
  Attempt run;
  auto outcome = run.launch(0);
  EXPECT_EQ(run.driveUntil(outcome), Seconds(181));
  EXPECT_EQ(outcome.get(), "The trov took every byte and did not answer; sending it again.");
}

TEST(RunWhileItMoves, TheWatcherRestsBetweenSendsAndTheNextSendWakesIt) {
  Attempt run;
  EXPECT_EQ(run.endAfterOneLook(), "7");
  // With no send left, and none begun since the look before, the watcher
  // stops ticking: a few more ticks at most. (A machine too busy to park it
  // within the guard ends this early, and proves nothing either way.)
  int ticks = 0;
  while (ticks < 10 && run.time.step(1, 2s)) ++ticks;
  EXPECT_LT(ticks, 10) << "the watcher went on ticking with nothing to watch";

  // The next send wakes it, and its stall is seen as before.
  {
    std::lock_guard lock(run.work.mutex);
    run.work.finish = false;
  }
  run.start = run.time.monotonicNow();
  auto stalled = run.launch(1'000);
  // (Once it gives up it rests again, so a step may find no sleeper.)
  for (int i = 0; i < 200 && stalled.wait_for(0s) != std::future_status::ready; ++i)
    run.time.step(1, 1s);
  ASSERT_EQ(stalled.wait_for(0s), std::future_status::ready)
      << "the new send did not wake the watcher";
  EXPECT_EQ(run.time.monotonicNow() - run.start, Seconds(46));
  EXPECT_EQ(stalled.get(), "The trov stopped taking this piece; sending it again.");
}

TEST(RunWhileItMoves, AWorkThatEndsOnItsOwnKeepsItsOutcome) {
  {
    Attempt run;
    EXPECT_EQ(run.endAfterOneLook(), "7");
  }
  {
    Attempt run;
    auto outcome = run.launch(1'000);
    run.caller.request_stop();  // the caller's stop reaches the work
    EXPECT_EQ(outcome.get(), "cancelled");
  }
  {
    Attempt run;
    auto failing = [](std::stop_token) -> int { throw TrovAPIError::uploadGone(); };
    EXPECT_THROW(runWhileItMoves(
                     10, run.watch, [] { return std::int64_t{0}; }, failing, {}, run.watcher),
                 TrovAPIError);
  }
}

}  // namespace
}  // namespace trov
