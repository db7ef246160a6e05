#include <gtest/gtest.h>

#include "EngineHarness.hpp"
#include "Support/SampleJob.hpp"

using namespace trov;
using namespace trov::test;
using namespace std::chrono_literals;
using Engine = TransferEngine;

namespace {

constexpr std::int64_t MB = 1'000'000;

TransferItem itemOf(std::uint8_t n, std::uint8_t entry, std::int64_t size, ItemState state) {
  TransferItem i{sampleUuid(n),
                 sampleUuid(entry),
                 "/nowhere/f" + std::to_string(n),
                 "f" + std::to_string(n),
                 size,
                 1};
  i.state = state;
  i.sha256 = std::string(64, 'a');
  return i;
}

}  // namespace

TEST(TransferEngineProgress, CountsBytesAndFilesOfTheJobAndEachEntry) {
  TransferJob job{.id = sampleUuid(1), .createdAt = sampleDate(9, 0, 0), .isPaused = true};
  job.entries.push_back({sampleUuid(10), "/a", "a", true, 4, 0, std::nullopt, sampleDate(9, 0, 0)});
  job.entries.push_back(
      {sampleUuid(11), "/b", "b", false, 1, 0, std::nullopt, sampleDate(9, 0, 0)});
  job.entries.push_back({sampleUuid(12), "/c", "c", true, 0, 0, std::nullopt, sampleDate(9, 0, 0)});
  auto uploading = itemOf(1, 10, 10 * MB, ItemState::uploading);  // 4 MB chunks; 0 and 2 landed
  uploading.chunkSize = 4 * MB;
  uploading.doneChunks = {0, 2};
  auto failed = itemOf(2, 10, 8 * MB, ItemState::failed);  // keeps its landed chunk
  failed.chunkSize = 4 * MB;
  failed.doneChunks = {1};
  auto verified = itemOf(3, 10, 3 * MB, ItemState::verified);  // whole, without a chunk list
  auto hashing = itemOf(4, 10, 1 * MB, ItemState::hashing);
  auto empty = itemOf(5, 11, 0, ItemState::queued);
  job.items = {uploading, failed, verified, hashing, empty};

  // 1 MB of chunk 1 in flight counts; in-flight bytes past the size do not.
  const auto t = Engine::tally(job, {{sampleUuid(1), 1 * MB}, {sampleUuid(2), 50 * MB}});
  const Engine::Overall& o = t.overall;
  EXPECT_EQ(o.bytesTotal, 22 * MB);
  EXPECT_EQ(o.bytesDone, (4 + 2 + 1) * MB + 8 * MB + 3 * MB);
  EXPECT_EQ(o.bytesVerified, 3 * MB);
  EXPECT_EQ(o.filesTotal, 5);
  EXPECT_EQ(o.filesVerified, 1);
  EXPECT_EQ(o.filesFailed, 1);
  EXPECT_EQ(o.remaining(), 3);

  const auto& entries = t.entries;
  const Engine::EntryProgress a = entries.at(sampleUuid(10));
  EXPECT_EQ(a.files, 4);
  EXPECT_EQ(a.verified, 1);
  EXPECT_EQ(a.failed, 1);
  EXPECT_FALSE(a.isFinished());
  const Engine::EntryProgress b = entries.at(sampleUuid(11));
  EXPECT_EQ(b.bytesTotal, 0);
  EXPECT_EQ(b.fraction(), 0.0);  // one empty file, not yet sent
  const Engine::EntryProgress c = entries.at(sampleUuid(12));
  EXPECT_EQ(c.fraction(), 1.0);  // no files at all
  EXPECT_TRUE(c.isFinished());

  // The engine publishes its job's tally on its tick; paused, with no rate
  // and no time left.
  EngineHarness h;
  h.store.save(job);
  auto& engine = h.make();
  engine.start(true);
  h.advance(500ms);
  const auto published = Engine::tally(*engine.job.get(), {});
  EXPECT_EQ(*engine.overall, published.overall);
  EXPECT_EQ(*engine.entryProgress, published.entries);
  EXPECT_EQ(engine.overall->rate, 0);
  EXPECT_FALSE(engine.overall->secondsLeft);
}

TEST(TransferEngineProgress, AFileBeingHashedCountsAsHashingAndInFlight) {
  EngineHarness h;
  h.holdCalls("begin");
  auto& engine = h.started();
  h.add({h.file("a.bin", "abcd")});
  ASSERT_TRUE(h.runUntil([&] { return !h.api->calls().empty(); }));
  h.advance(500ms);
  const auto e = engine.entryProgress->at(h.job().entries.at(0).id);
  EXPECT_EQ(e.hashing, 1);
  EXPECT_EQ(e.inFlight, 1);
}

TEST(TransferEngineProgress, AnEmptyJobIsSettled) {
  EngineHarness h;
  auto& engine = h.started();
  engine.ensureJob("t", "", "");
  h.advance(500ms);
  EXPECT_EQ(*engine.overall, Engine::Overall());
  EXPECT_EQ(engine.overall->fraction(), 0.0);
  EXPECT_TRUE(engine.overall->allSettled());
}

TEST(TransferEngineProgress, RateIsTheAverageOverTheLastTwelveSecondsWhileRunning) {
  const MonoTime start{};
  std::vector<Engine::RateSample> samples;
  auto measure = [&](Seconds at, std::int64_t bytes, bool running = true) {
    auto rate = Engine::measureRate(std::move(samples), start + toDuration(at), bytes, running);
    samples = std::move(rate.samples);
    return rate.bytesPerSecond;
  };
  EXPECT_EQ(measure(0s, 0), 0);  // one sample so far

  // One more MB lands each second.
  double rate = 0;
  for (int second = 1; second <= 20; ++second) rate = measure(Seconds(second), second * MB);
  EXPECT_NEAR(rate, 1.0 * MB, 0.1 * MB);
  EXPECT_EQ(samples.front().at, start + toDuration(8s));  // the last 12 s only

  // Bytes going back (a file started over) give no rate until that sample is old.
  EXPECT_EQ(measure(Seconds(20.5), 0), 0);

  // Not running: no rate, and the samples start afresh.
  EXPECT_EQ(measure(21s, 0, false), 0);
  EXPECT_TRUE(samples.empty());
}

TEST(TransferEngineProgress, TheEngineShowsTheRateAndTheTimeLeftWhileRunning) {
  EngineHarness h;
  h.api->setChunkSize(1);
  h.api->setHook([&](const std::string& call, std::stop_token stop) {
    if (call.rfind("put", 0) == 0) h.sleeper.sleep(1s, stop);  // a byte a second per chunk slot
  });
  auto& engine = h.started();
  h.add({h.file("a.bin", std::string(100, 'x'))});
  ASSERT_TRUE(h.runUntil([&] { return engine.overall->secondsLeft.has_value(); }));
  EXPECT_GT(engine.overall->rate, 0);

  engine.setHold("sleep", "The computer is asleep; picking up on wake");
  h.advance(500ms);
  EXPECT_EQ(engine.overall->rate, 0);
  EXPECT_FALSE(engine.overall->secondsLeft);
}
