/*
 * Checks that parseOperatingSystemRelease takes the numbers leading a release and gives 0 for a
 * missing one, as the patch of "5.15-generic".
 */
#include <gtest/gtest.h>

#include "Platform/SystemInfo.hpp"

using namespace trov;

TEST(SystemInfo, ReadsTheLeadingNumbersOfARelease) {
  const auto v = parseOperatingSystemRelease("6.1.0-18-amd64");
  EXPECT_EQ(v.major, 6);
  EXPECT_EQ(v.minor, 1);
  EXPECT_EQ(v.patch, 0);
  const auto w = parseOperatingSystemRelease("5.15-generic");
  EXPECT_EQ(w.major, 5);
  EXPECT_EQ(w.minor, 15);
  EXPECT_EQ(w.patch, 0);
  EXPECT_EQ(parseOperatingSystemRelease("weird").major, 0);
}
