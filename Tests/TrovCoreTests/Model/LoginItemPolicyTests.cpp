/*
 * Checks the login item decisions as a table: next maps an earlier answer and the current status
 * to a step, and afterRegistering does so for the status seen after registering.
 */
#include <gtest/gtest.h>

#include "TrovCore/Model/LoginItemPolicy.hpp"

using namespace trov::LoginItemPolicy;

TEST(LoginItemPolicy, AsksOnceThenLeavesItAlone) {
  struct Case {
    std::optional<bool> askedBefore;
    Status status;
    Step step;
  };
  // Having asked before outweighs every status, while nullopt and false both still allow
  // registering.
  const Case cases[] = {
      {true, Status::notRegistered, Step::leaveAlone},
      {true, Status::requiresApproval, Step::leaveAlone},
      {true, Status::enabled, Step::leaveAlone},
      {std::nullopt, Status::notRegistered, Step::registerItem},
      {false, Status::notRegistered, Step::registerItem},
      {false, Status::enabled, Step::leaveAlone},
      {std::nullopt, Status::requiresApproval, Step::sayItNeedsApproval},
  };
  for (const auto& c : cases) EXPECT_EQ(next(c.askedBefore, c.status), c.step);
  EXPECT_EQ(afterRegistering(Status::requiresApproval), Step::sayItNeedsApproval);
  EXPECT_EQ(afterRegistering(Status::enabled), Step::leaveAlone);
  // Still unregistered after an attempt means stopping, not another registerItem.
  EXPECT_EQ(afterRegistering(Status::notRegistered), Step::leaveAlone);
}
