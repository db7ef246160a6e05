/*
 * Checks that a gate runs no more works at once than its limit, gives a place back when a work
 * ends or throws, and hands the work's result or exception to the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Support/Eventually.hpp"
#include "TrovCore/Transfer/UploadGate.hpp"

namespace trov {
namespace {

using test::eventually;

TEST(UploadGate, AFourthWorkWaitsForOneOfThreeToEnd) {
  UploadGate gate(3);
  std::atomic<int> inside{0};
  std::atomic<int> ended{0};
  std::atomic<int> endedWhenFourthStarted{-1};
  std::latch release(1);
  std::vector<std::jthread> works;
  for (int i = 0; i < 3; ++i) {
    works.emplace_back([&] {
      gate.run([&] {
        ++inside;
        release.wait();
        ++ended;
      });
    });
  }
  ASSERT_TRUE(eventually([&] { return inside == 3; }));
  std::jthread fourth([&] { gate.run([&] { endedWhenFourthStarted = ended.load(); }); });
  // Once the gate counts one waiting, the fourth has reached it, so the -1 below means held back
  // and not merely late to start.
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  EXPECT_EQ(endedWhenFourthStarted, -1);
  release.count_down();
  works.clear();
  fourth.join();
  // One, two or all three works may have ended before the fourth gets in, so the exact count is
  // left open.
  EXPECT_GE(endedWhenFourthStarted, 1);
  EXPECT_EQ(gate.highWaterMark(), 3);
}

TEST(UploadGate, AWorkThatThrowsGivesItsPlaceBack) {
  UploadGate gate(1);
  EXPECT_THROW(gate.run([]() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(gate.run([] { return 7; }), 7);  // would block for good if the place were kept
  EXPECT_EQ(gate.highWaterMark(), 1);
}

TEST(UploadGate, ALimitBelowOneStillLetsOneThrough) {
  UploadGate gate(0);
  EXPECT_EQ(gate.run([] { return 1; }), 1);
}

}  // namespace
}  // namespace trov
