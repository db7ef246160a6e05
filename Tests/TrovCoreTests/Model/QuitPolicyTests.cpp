/*
 * Checks the quit decision as a table of cases: the answer is to ask first only when a person
 * quits while files move and has not confirmed; the other listed cases quit now, a system quit
 * even mid-transfer.
 */
#include <gtest/gtest.h>

#include "TrovCore/Model/QuitPolicy.hpp"

using namespace trov::QuitPolicy;

TEST(QuitPolicy, AsksOnlyThePersonWhoQuitsWhileFilesMove) {
  struct Case {
    QuitReason reason;
    bool active, confirmed;
    Decision decision;
  };
  const Case cases[] = {
      {QuitReason::system, true, false, Decision::quitNow},
      {QuitReason::system, false, false, Decision::quitNow},
      {QuitReason::person, false, false, Decision::quitNow},
      {QuitReason::person, false, true, Decision::quitNow},
      {QuitReason::person, true, true, Decision::quitNow},
      {QuitReason::person, true, false, Decision::askFirst},
  };
  for (const auto& c : cases) EXPECT_EQ(decide(c.reason, c.active, c.confirmed), c.decision);
}
