#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Cancelled.hpp"
#include "Support/SimulatedTime.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::SimulatedTime;

constexpr std::int64_t kPiece = 262'144;

TEST(TokenBucket, BooksPiecesAgainstTheRate) {
  TokenBucket bucket(1'000'000);
  EXPECT_DOUBLE_EQ(bucket.delay(kPiece, 100.0), 0.0);
  EXPECT_NEAR(bucket.delay(kPiece, 100.0), 0.012144, 1e-9);
  EXPECT_NEAR(bucket.delay(kPiece, 100.0), 0.274288, 1e-9);
  // The next free moment is 100.536432: a one-byte piece waits until then.
  EXPECT_NEAR(bucket.delay(1, 100.0), 0.536432, 1e-9);
}

TEST(TokenBucket, NoLimitOrNoBytesBooksNothing) {
  TokenBucket unlimited(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(unlimited.delay(1'000'000'000, 100.0), 0.0);

  TokenBucket bucket(1'000);
  EXPECT_EQ(bucket.delay(250, 100.0), 0.0);  // uses the quarter second of credit
  EXPECT_EQ(bucket.delay(0, 100.0), 0.0);
  EXPECT_EQ(bucket.delay(-5, 100.0), 0.0);
  EXPECT_NEAR(bucket.delay(1, 100.0), 0.0, 1e-12);  // nothing was booked by the two above
  EXPECT_NEAR(bucket.delay(1, 100.0), 0.001, 1e-12);
}

TEST(TokenBucket, SettingTheRateClearsTheDebtAndNeverGoesNegative) {
  TokenBucket bucket(1'000);
  bucket.delay(10'000, 100.0);
  EXPECT_GT(bucket.delay(1, 100.0), 9.0);
  bucket.setBytesPerSecond(1'000);
  EXPECT_EQ(bucket.delay(1, 100.0), 0.0);

  bucket.setBytesPerSecond(-7);
  EXPECT_EQ(bucket.bytesPerSecond(), 0);
  EXPECT_EQ(TokenBucket(-3).bytesPerSecond(), 0);
}

// Requests a stop when the test leaves, so senders blocked in a sleep end
// even when an assertion fails first.
struct StopOnExit {
  std::stop_source& source;
  ~StopOnExit() { source.request_stop(); }
};

TEST(TokenBucket, WaitsTheWholeDelayInSlicesOfAtMostTwoSeconds) {
  SimulatedTime time;
  TokenBucket bucket(100);
  std::stop_source stop;
  // 525 bytes at 100 B/s: the credit of a quarter second lets it go at once
  // and books exactly 5 s ahead.
  waitForBucket(bucket, 525, time, time, stop.get_token());
  ASSERT_TRUE(time.sleeps().empty());

  std::atomic<int> slices{0};
  std::jthread sender(
      [&] { waitForBucket(bucket, 1, time, time, stop.get_token(), [&] { ++slices; }); });
  StopOnExit guard{stop};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(time.step(1));
  sender.join();
  EXPECT_EQ(time.sleeps(), (std::vector<Duration>{2s, 2s, 1s}));
  EXPECT_EQ(slices.load(), 3);
}

TEST(TokenBucket, AStopEndsTheWait) {
  SimulatedTime time;
  TokenBucket bucket(100);
  std::stop_source stop;
  waitForBucket(bucket, 10'000, time, time, stop.get_token());
  std::atomic<bool> cancelled{false};
  std::jthread sender([&] {
    try {
      waitForBucket(bucket, 1, time, time, stop.get_token());
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  while (time.sleeps().empty()) std::this_thread::yield();
  stop.request_stop();
  sender.join();
  EXPECT_TRUE(cancelled);
}

// Four chunk slots sending 256 KiB pieces at the lowest limit the settings
// allow. Each sender waits out its whole delay; cutting waits at 2 s would
// let the four together send about five times the limit.
TEST(TokenBucket, FourSendersKeepTheLowestLimitOverAMinute) {
  SimulatedTime time;
  TokenBucket bucket(100'000);
  const MonoTime start = time.monotonicNow();
  std::atomic<std::int64_t> sent{0};
  std::stop_source stop;
  std::vector<std::jthread> senders;
  StopOnExit guard{stop};
  for (int i = 0; i < 4; ++i) {
    senders.emplace_back([&] {
      try {
        for (;;) {
          waitForBucket(bucket, kPiece, time, time, stop.get_token());
          if (time.monotonicNow() - start < 60s) sent += kPiece;
        }
      } catch (const Cancelled&) {
        // the end of the run
      }
    });
  }
  while (time.monotonicNow() - start < 60s) ASSERT_TRUE(time.step(4));
  stop.request_stop();
  senders.clear();

  const double rate = static_cast<double>(sent.load()) / 60.0;
  EXPECT_NEAR(rate, 100'000.0, 3'000.0);
  for (const Duration d : time.sleeps()) EXPECT_LE(d, toDuration(kBucketSlice));
}

}  // namespace
}  // namespace trov
