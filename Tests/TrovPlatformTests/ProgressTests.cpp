#include <gtest/gtest.h>

#include <memory>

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

}  // namespace
}  // namespace trov
