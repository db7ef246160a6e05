#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "Platform/Progress.hpp"

namespace trov {
namespace {

TEST(Progress, CountsChildrenForTheirPendingUnits) {
  Progress parent(100);
  parent.setCompletedUnitCount(20);
  auto child = std::make_shared<Progress>(1'000);
  parent.addChild(child, 80);
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 0.2);
  child->setCompletedUnitCount(500);
  EXPECT_DOUBLE_EQ(parent.fractionCompleted(), 0.6);
  child->setCompletedUnitCount(1'000);
  EXPECT_TRUE(parent.isFinished());
  EXPECT_DOUBLE_EQ(Progress(0).fractionCompleted(), 0.0);
}

TEST(Progress, ObserversSeeEveryChangeUntilTheyStop) {
  auto progress = std::make_shared<Progress>(10);
  std::vector<double> seen;
  auto observation = progress->observe([&](double fraction) {
    // No lock of the progress is held here, so reading it again is fine.
    EXPECT_EQ(progress->totalUnitCount(), 10);
    seen.push_back(fraction);
  });
  progress->setCompletedUnitCount(4);
  progress->setCompletedUnitCount(10);
  observation.stop();
  progress->setCompletedUnitCount(5);
  EXPECT_EQ(seen, (std::vector<double>{0.4, 1.0}));
}

TEST(Progress, AChildsChangesReachItsParentsObservers) {
  auto parent = std::make_shared<Progress>(100);
  auto child = std::make_shared<Progress>(1'000);
  std::vector<double> seen;
  auto observation = parent->observe([&](double fraction) { seen.push_back(fraction); });
  parent->addChild(child, 100);
  child->setCompletedUnitCount(250);
  child->setCompletedUnitCount(1'000);
  EXPECT_EQ(seen, (std::vector<double>{0.0, 0.25, 1.0}));

  // A parent that is gone leaves its child alone.
  parent.reset();
  child->setCompletedUnitCount(500);
  EXPECT_EQ(seen.size(), 3u);
}

TEST(Progress, ChangesFromManyThreadsAreAllObserved) {
  auto progress = std::make_shared<Progress>(1'000);
  std::atomic<int> calls{0};
  auto observation = progress->observe([&](double) { ++calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) progress->setCompletedUnitCount(i);
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(calls.load(), 1'000);
}

}  // namespace
}  // namespace trov
