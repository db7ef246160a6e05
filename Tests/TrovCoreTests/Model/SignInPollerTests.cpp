/*
 * Drives the sign-in poller by hand, passing each answer with the seconds elapsed, so no clock or
 * network is needed. Each step returns the wait before the next poll, or nothing once a final
 * state is reached, and that state then stays.
 */
#include <gtest/gtest.h>

#include <limits>

#include "TrovCore/Model/SignInPoller.hpp"

using namespace trov;

namespace {

const DeviceClaim claim{"tok", "Studio", "ann@example.com"};
const DevicePoll pending{DevicePoll::Pending{}};
const DevicePoll slowDown{DevicePoll::SlowDown{}};
const DevicePoll unreachable{DevicePoll::Unreachable{}};
const DevicePoll connected{DevicePoll::Connected{claim, "Ann's laptop"}};

}  // namespace

TEST(SignInPoller, DeadlineIsAtLeastTenSeconds) {
  EXPECT_EQ(SignInPoller(0).deadline(), 10);
  // The deadline is the given time plus 5 s, but at least 10: 4.9 gives 9.9 and is raised, 600
  // gives 605.
  EXPECT_EQ(SignInPoller(4.9).deadline(), 10);
  EXPECT_EQ(SignInPoller(-3).deadline(), 10);
  // NaN has to be caught, because every ordering comparison with it is false and such a deadline
  // would never be reached.
  EXPECT_EQ(SignInPoller(std::numeric_limits<double>::quiet_NaN()).deadline(), 10);
  EXPECT_EQ(SignInPoller(600).deadline(), 605);
  const SignInPoller fresh(600);
  EXPECT_TRUE(fresh.state().as<SignInPoller::State::Waiting>());
  EXPECT_EQ(fresh.interval(), 1.0);
  EXPECT_EQ(fresh.polls(), 0);
  EXPECT_FALSE(fresh.isFinished());
}

TEST(SignInPoller, UndecidedAnswersWaitUntilTheDeadline) {
  SignInPoller poller(0);
  EXPECT_EQ(poller.step(pending, 9.9), 1.0);
  EXPECT_EQ(poller.step(unreachable, 9.9), 1.0);
  EXPECT_FALSE(poller.isFinished());
  // The deadline itself is already too late: 9.9 still waits, 10 ends it. This answer still
  // counts, making three polls.
  EXPECT_EQ(poller.step(pending, 10), std::nullopt);
  EXPECT_TRUE(poller.state().as<SignInPoller::State::Expired>());
  EXPECT_EQ(poller.polls(), 3);
  // A final state takes no more answers and does not count them.
  EXPECT_EQ(poller.step(connected, 11), std::nullopt);
  EXPECT_TRUE(poller.state().as<SignInPoller::State::Expired>());
  EXPECT_EQ(poller.polls(), 3);
}

TEST(SignInPoller, ASlowDownRaisesTheWaitOnceAndForGood) {
  SignInPoller poller(600);
  EXPECT_EQ(poller.step(slowDown, 1), 2.0);
  EXPECT_EQ(poller.step(pending, 3), 2.0);
  EXPECT_EQ(poller.step(slowDown, 5), 2.0);  // no doubling
  EXPECT_EQ(poller.step(unreachable, 7), 2.0);
  EXPECT_EQ(poller.interval(), 2.0);
  EXPECT_EQ(poller.step(slowDown, 605),
            std::nullopt);  // past the deadline, even a slow-down ends it
  EXPECT_TRUE(poller.state().as<SignInPoller::State::Expired>());
}

TEST(SignInPoller, DecisionsCountEvenAfterTheDeadline) {
  SignInPoller late(0);
  // A decision is taken before the deadline is looked at, so connecting at 50 s wins over a
  // deadline of 10.
  EXPECT_EQ(late.step(connected, 50), std::nullopt);
  ASSERT_TRUE(late.state().as<SignInPoller::State::Connected>());
  EXPECT_EQ(late.state().as<SignInPoller::State::Connected>()->claim, claim);
  EXPECT_EQ(late.polls(), 1);

  SignInPoller refused(600);
  EXPECT_EQ(refused.step(DevicePoll{DevicePoll::Refused{}}, 1), std::nullopt);
  EXPECT_TRUE(refused.state().as<SignInPoller::State::Refused>());

  SignInPoller expired(600);
  // Here the answer itself says expired, which ends the sign-in at 1 s although the deadline is
  // 605.
  EXPECT_EQ(expired.step(DevicePoll{DevicePoll::Expired{}}, 1), std::nullopt);
  EXPECT_TRUE(expired.state().as<SignInPoller::State::Expired>());
  EXPECT_TRUE(expired.isFinished());
}
