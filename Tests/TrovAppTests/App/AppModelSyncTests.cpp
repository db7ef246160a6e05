#include <gtest/gtest.h>

#include <chrono>

#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovCore/Model/SharedSync.hpp"

namespace trov::test {
namespace {

using namespace std::chrono_literals;

// Moves the upload at `path` to `done` of `bytes` bytes, then lets `after`
// pass and reads the summary again.
void sendTo(ModelRig& rig, const std::string& path, std::int64_t done, std::int64_t bytes) {
  const auto op = SyncOp::make(SyncOp::Kind::upload, path, bytes, rig.clock.now());
  SharedSync::begin(op, SharedStore::folder());
  SharedSync::progress(op.id, done, bytes, SharedStore::folder(), rig.clock.now());
}

TEST(AppModelSync, TheRateIsSampledEveryOneAndAHalfSecondsAndSmoothed) {
  ModelRig rig;
  AppModel& model = rig.start();
  model.handOver().refreshSync();  // no sample yet: the watch took the first
  EXPECT_EQ(model.finderRate.get(), 0.0);
  EXPECT_FALSE(model.handOver().secondsLeft());

  struct Step {
    std::chrono::milliseconds after;
    std::int64_t done;  // of "a"; -1: nothing is sending any more
    double rate;
  };
  // The watch's first sample saw nothing; "a" shows up in this one and
  // counts nothing; then 3,000,000 bytes in 2 s; then 0.5 MB/s blended;
  // a call after 1 s takes no sample; a restart counts 0; then it ends.
  const std::vector<Step> steps = {
      {2000ms, 0, 0.0},
      {2000ms, 3'000'000, 1'500'000.0},
      {2000ms, 4'000'000, 0.7 * 1'500'000 + 0.3 * 500'000},
      {1000ms, 9'000'000, 0.7 * 1'500'000 + 0.3 * 500'000},
      {1000ms, 0, 0.7 * (0.7 * 1'500'000 + 0.3 * 500'000)},
      {2000ms, -1, 0.0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.done);
    rig.clock.advance(step.after);
    if (step.done >= 0)
      sendTo(rig, "Jobs/a.mov", step.done, 10'000'000);
    else
      SharedSync::clear(SharedStore::folder());
    model.handOver().refreshSync();
    EXPECT_DOUBLE_EQ(model.finderRate.get(), step.rate);
  }
}

TEST(AppModelSync, TimeLeftNeedsMoreThanAKilobyteASecond) {
  ModelRig rig;
  AppModel& model = rig.start();
  sendTo(rig, "Jobs/a.mov", 1000, 3000);
  model.handOver().refreshSync();
  for (const auto& [rate, left] : std::vector<std::pair<double, std::optional<double>>>{
           {1024.0, std::nullopt}, {1025.0, 2000.0 / 1025.0}, {0.0, std::nullopt}}) {
    model.finderRate.set(rate);
    EXPECT_EQ(model.handOver().secondsLeft(), left) << rate;
  }
  sendTo(rig, "Jobs/a.mov", 3000, 3000);
  model.handOver().refreshSync();
  model.finderRate.set(5000.0);
  EXPECT_FALSE(model.handOver().secondsLeft()) << "nothing left";
}

TEST(AppModelSync, TryingAgainForgetsTheProblemsAndAsksTheFinder) {
  ModelRig rig;
  AppModel& model = rig.start();
  const auto op = SyncOp::make(SyncOp::Kind::upload, "Jobs/a.mov", 10, rig.clock.now());
  SharedSync::begin(op, SharedStore::folder());
  model.handOver().refreshSync();
  int changes = 0;
  auto watch = model.sync.subscribe([&](const SyncSummary&) { ++changes; });
  model.handOver().refreshSync();
  EXPECT_EQ(changes, 0) << "an unchanged summary is not assigned again";

  model.handOver().tryAgain({op});
  model.handOver().tryAgain({});
  rig.queue.runUntilIdle();
  EXPECT_TRUE(model.sync.get().sending.empty());
  EXPECT_EQ(rig.finder->retries, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace trov::test
