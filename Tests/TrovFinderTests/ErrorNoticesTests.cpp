/*
 * Drives the notices with a hand-moved clock and a callback that records the arguments instead of
 * launching anything, so the one-minute limit is checked without waiting.
 */
#include <gtest/gtest.h>

#include "ErrorNotices.hpp"

namespace trov {
namespace {

TEST(ErrorNotices, StartsTheWindowWithCodeAndDomainAtMostOnceAMinuteForEachDomain) {
  ManualClock clock;
  std::vector<std::vector<std::string>> started;
  ErrorNotices notices(clock, [&](const auto& arguments) { started.push_back(arguments); });
  using A = std::vector<std::string>;

  notices.rootFailed("trov-a", -1000);
  notices.rootFailed("trov-a", -1004);  // within the minute: nothing
  notices.rootFailed("trov-b", -1004);  // another domain has its own minute
  clock.advance(std::chrono::seconds(59));
  // Still held back at 59 s; since the call at 60 s starts one, a suppressed failure does not
  // begin the minute again.
  notices.rootFailed("trov-a", -1000);
  clock.advance(std::chrono::seconds(1));
  notices.rootFailed("trov-a", -1004);

  EXPECT_EQ(started, (std::vector<A>{{"--error", "-1000", "--domain", "trov-a"},
                                     {"--error", "-1004", "--domain", "trov-b"},
                                     {"--error", "-1004", "--domain", "trov-a"}}));
}

}  // namespace
}  // namespace trov
