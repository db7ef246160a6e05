/*
 * Checks shouldDrop for both flag values against four answers; only false together with gone drops
 * a problem.
 */
#include <gtest/gtest.h>

#include "TrovCore/Model/StaleProblem.hpp"

using namespace trov;

TEST(StaleProblem, DropsOnlyWhatIsGoneFromBoth) {
  using T = StaleProblem::Trov;
  for (T t : {T::has, T::bin, T::gone, T::cannotSay}) {
    EXPECT_FALSE(StaleProblem::shouldDrop(true, t));
    EXPECT_EQ(StaleProblem::shouldDrop(false, t), t == T::gone);
  }
}
