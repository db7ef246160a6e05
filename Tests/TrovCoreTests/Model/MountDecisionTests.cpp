/*
 * Checks what a sync does with the trov in the file manager. MountDecision::plan weighs the
 * reason, the switch, the token read and the stored flag, and returns a plan to bring, take away,
 * leave alone or disconnect. A second test checks that reasons survive the trip to their names and
 * back.
 */
#include <gtest/gtest.h>

#include "TrovCore/Model/MountDecision.hpp"

using namespace trov;
using Token = Keychain::TokenRead;

namespace {

const std::string noToken =
    "no token in the keychain, so the trov is left in the file manager as it is";
const std::string notAccepting = "the trov is not accepting this computer at the moment";
const std::string closing =
    "Trov is closing; the trov stays in the file manager with everything in it";

}  // namespace

TEST(MountDecision, PlanTable) {
  struct Case {
    SyncReason reason;
    bool finderOn;
    Token token;
    // Matters in the rows where the token is missing and the switch is on: stored gives
    // leaveAlone, not stored gives takeAway.
    bool stored;
    MountPlan plan;
  };
  // Some reasons settle the plan whatever the switch and token say, such as quitting and
  // signedOutByTrov. For launch and switched, a switch that is off takes the trov away even if the
  // token is unreadable. With the switch on, a failed read leaves things as they are, since it
  // does not show that the token is gone.
  const std::vector<Case> cases = {
      {SyncReason::launch, false, Token::found("t"), true, MountPlan::takeAway()},
      {SyncReason::switched, false, Token::unreadable(-25308), true, MountPlan::takeAway()},
      {SyncReason::launch, true, Token::found(""), false, MountPlan::bring()},  // any text counts
      {SyncReason::connected, true, Token::found("t"), true, MountPlan::bring()},
      {SyncReason::refresh, true, Token::unreadable(-25308), false,
       MountPlan::leaveAlone(
           "could not read this computer's token (keychain said -25308), so the trov is left "
           "in the file manager as it is")},
      {SyncReason::launch, true, Token::unreadable(36), true,
       MountPlan::leaveAlone(
           "could not read this computer's token (keychain said 36), so the trov is left in the "
           "file manager as it is")},
      {SyncReason::connected, true, Token::missing(), true, MountPlan::leaveAlone(noToken)},
      {SyncReason::connected, true, Token::missing(), false, MountPlan::takeAway()},
      {SyncReason::signedOutByTrov, false, Token::missing(), false,
       MountPlan::disconnect(notAccepting)},
      {SyncReason::signedOutByTrov, true, Token::found("t"), true,
       MountPlan::disconnect(notAccepting)},
      {SyncReason::accessRevoked, true, Token::found("t"), true, MountPlan::takeAway()},
      {SyncReason::disconnectedByPerson, true, Token::found("t"), true, MountPlan::takeAway()},
      {SyncReason::quitting, false, Token::missing(), false, MountPlan::leaveAlone(closing)},
      {SyncReason::quitting, true, Token::found("t"), true, MountPlan::leaveAlone(closing)},
  };
  for (const auto& c : cases) {
    const MountPlan plan = MountDecision::plan(c.reason, c.finderOn, c.token, c.stored);
    EXPECT_EQ(plan, c.plan) << rawValue(c.reason) << " → " << plan.why;
  }
}

TEST(MountDecision, ReasonsByName) {
  // This list is written by hand, so a new reason is not covered until it is added here.
  for (const auto reason :
       {SyncReason::launch, SyncReason::refresh, SyncReason::connected, SyncReason::switched,
        SyncReason::signedOutByTrov, SyncReason::accessRevoked, SyncReason::disconnectedByPerson,
        SyncReason::quitting}) {
    EXPECT_EQ(syncReasonFrom(rawValue(reason)), reason);
  }
  // The round trip would pass with any consistent spelling; this pins one name literally.
  EXPECT_EQ(syncReasonFrom("signedOutByTrov"), SyncReason::signedOutByTrov);
  EXPECT_FALSE(syncReasonFrom("Launch"));
  EXPECT_FALSE(syncReasonFrom(""));
}
