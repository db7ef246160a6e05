#include <gtest/gtest.h>

#include "TrovCore/Limits/StallWatch.hpp"

namespace trov {
namespace {

TEST(StallWatch, GivesUpOnlyPastTheLimitThatApplies) {
  const StallWatch watch;  // 45 s before the last byte, 180 s after it
  struct Case {
    std::int64_t sent, length;
    double still;
    bool giveUp;
  };
  const Case cases[] =
      {
          {50, 100, 45, false},  {50, 100, 45.5, true},  {100, 100, 180, false},
          {100, 100, 181, true}, {120, 100, 179, false}, {120, 100, 46, false},
          {0, 0, 46, false},  // an empty chunk waits for its answer from the first tick
      };
  for (const Case& c : cases) {
    EXPECT_EQ(watch.giveUp(c.sent, c.length, c.still), c.giveUp)
        << c.sent << " of " << c.length << ", still " << c.still;
  }
}

TEST(StallWatch, SaysWhetherTheBytesOrTheAnswerStopped) {
  EXPECT_EQ(StallWatch::sentence(99, 100), "The trov stopped taking this piece; sending it again.");
  EXPECT_EQ(StallWatch::sentence(100, 100),
            "The trov took every byte and did not answer; sending it again.");
}

}  // namespace
}  // namespace trov
