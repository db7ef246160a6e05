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

// A download's progress names the file its bytes go into; whoever holds the
// progress of the whole work finds it, the latest attempt's first, and hears
// when it is named.
TEST(Progress, TheFileOfAFileOperationIsFoundFromItsParent) {
  auto fetch = std::make_shared<Progress>(100);
  std::vector<double> seen;
  auto observation = fetch->observe([&](double fraction) { seen.push_back(fraction); });
  EXPECT_EQ(fetch->fileProgress(), nullptr);

  auto node = std::make_shared<Progress>(100);
  fetch->addChild(node, 100);
  auto first = std::make_shared<Progress>(0);
  node->addChild(first, 100);
  first->setFileURL("/tmp/first");
  EXPECT_EQ(seen.size(), 3u) << "naming the file is a change the parent hears of";
  EXPECT_EQ(fetch->fileProgress(), first);

  // The node failed; the whole download again, with a file of its own.
  auto repeat = std::make_shared<Progress>(0);
  node->addChild(repeat, 100);
  EXPECT_EQ(fetch->fileProgress(), first) << "until the repeat names its file";
  repeat->setFileURL("/tmp/repeat");
  repeat->setTotalUnitCount(1'000);
  repeat->setCompletedUnitCount(400);
  const auto found = fetch->fileProgress();
  ASSERT_EQ(found, repeat);
  EXPECT_EQ(found->fileURL(), std::filesystem::path("/tmp/repeat"));
  EXPECT_EQ(found->completedUnitCount(), 400);

  // Only a progress held by a shared_ptr can hand itself out.
  Progress plain(10);
  plain.setFileURL("/tmp/plain");
  EXPECT_EQ(plain.fileProgress(), nullptr);
  EXPECT_EQ(plain.fileURL(), std::filesystem::path("/tmp/plain"));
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
