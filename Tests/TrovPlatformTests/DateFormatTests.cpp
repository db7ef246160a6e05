/*
 * Checks date text and local time conversion with named time zones, including the days when
 * Sydney's clocks change.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "Platform/DateFormat.hpp"

using namespace trov;
using namespace std::chrono;

TEST(DateFormat, AustralianEnglishWhateverTheMachineLocale) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  const Date d = sys_days{year{2025} / March / 3} + 9h + 30min + 7s;
  EXPECT_EQ(formatDate(d, "d MMM yyyy, HH:mm", "UTC"), "3 Mar 2025, 09:30");
  // Sydney is at +11:00 in early March, so 09:30 UTC reads 20:30.
  EXPECT_EQ(formatDate(d, "HH:mm", "Australia/Sydney"), "20:30");
  EXPECT_EQ(formatDate(sys_days{year{2025} / September / 14}, "d MMM yyyy", "UTC"), "14 Sept 2025");
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
}

TEST(DateFormat, LocalTimesAcrossDaylightSaving) {
  // Sydney moves from +11:00 to +10:00 at 3:00 on 6 April 2025.
  const Date before = dateFromLocal(2025, 4, 5, 9, 0, 0, "Australia/Sydney");
  const Date after = dateFromLocal(2025, 4, 6, 9, 0, 0, "Australia/Sydney");
  // 9:00 on the 5th is 22:00 UTC the day before, and 9:00 on the 6th is 23:00 UTC on the 5th,
  // hence 25 hours rather than 24.
  EXPECT_EQ(after - before, hours(25));
  const LocalTime t = localTime(after, "Australia/Sydney");
  EXPECT_EQ(t.hour, 9);
  EXPECT_EQ(t.weekday, 1);  // a Sunday
  // 2:30 on 5 October 2025 does not exist there; it moves forward.
  EXPECT_EQ(
      localTime(dateFromLocal(2025, 10, 5, 2, 30, 0, "Australia/Sydney"), "Australia/Sydney").hour,
      3);
}
