#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/OfficeHours.hpp"

using namespace trov;
using namespace std::chrono;

namespace {

const OfficeHours outside{true, 540, 1050};

}  // namespace

TEST(OfficeHours, EdgesOfTheWindowOnWeekdaysAndWeekends) {
  const Calendar sydney("Australia/Sydney");
  struct Case {
    int month, day, hour, minute, second;
    bool allowed;
  };
  // March 2025: the 3rd is a Monday, the 8th a Saturday, the 9th a Sunday.
  const std::vector<Case> cases = {
      {3, 3, 8, 59, 59, true}, {3, 3, 9, 0, 0, false}, {3, 3, 17, 29, 59, false},
      {3, 3, 17, 30, 0, true}, {3, 3, 0, 0, 0, true},  {3, 3, 23, 59, 59, true},
      {3, 7, 12, 0, 0, false}, {3, 8, 12, 0, 0, true}, {3, 9, 9, 0, 0, true},
  };
  for (const auto& c : cases) {
    const Date at = sydney.date(2025, c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(outside.allows(at, sydney), c.allowed) << c.day << " " << c.hour << ":" << c.minute;
    // nextAllowed gives a moment exactly when allows says no.
    EXPECT_EQ(outside.nextAllowed(at, sydney).has_value(), !c.allowed);
  }
  // Wednesday at noon: held until 17:30 that Wednesday.
  EXPECT_EQ(outside.nextAllowed(sydney.date(2025, 3, 5, 12, 0), sydney),
            sydney.date(2025, 3, 5, 17, 30));
  EXPECT_FALSE(outside.nextAllowed(sydney.date(2025, 3, 5, 8, 0), sydney));
  EXPECT_FALSE(outside.nextAllowed(sydney.date(2025, 3, 5, 18, 0), sydney));
}

TEST(OfficeHours, AllowsEverythingWhenOffOrTheWindowIsEmpty) {
  const Calendar utc("UTC");
  const Date wednesdayNoon = utc.date(2025, 3, 5, 12, 0);
  for (const OfficeHours& hours :
       {OfficeHours{}, OfficeHours{true, 600, 600}, OfficeHours{true, 700, 600}}) {
    EXPECT_TRUE(hours.allows(wednesdayNoon, utc));
    EXPECT_FALSE(hours.nextAllowed(wednesdayNoon, utc));
  }
  // The whole day: every weekday minute is held until the next midnight.
  const OfficeHours allDay{true, 0, 1440};
  EXPECT_FALSE(allDay.allows(utc.date(2025, 3, 5, 0, 0), utc));
  EXPECT_FALSE(allDay.allows(utc.date(2025, 3, 5, 23, 59), utc));
  EXPECT_EQ(allDay.nextAllowed(wednesdayNoon, utc), utc.date(2025, 3, 6, 0, 0));
}

TEST(OfficeHours, KeepsToTheWallClockAcrossDaylightSaving) {
  // Sydney moves to +11:00 on Sunday 5 October 2025; on the Friday before and
  // the Monday after, the window is 09:00 to 17:30 by the clock on the wall.
  const Calendar sydney("Australia/Sydney");
  for (const int day : {3, 6}) {
    EXPECT_TRUE(outside.allows(sydney.date(2025, 10, day, 8, 59), sydney));
    EXPECT_FALSE(outside.allows(sydney.date(2025, 10, day, 9, 0), sydney));
    const auto end = outside.nextAllowed(sydney.date(2025, 10, day, 9, 0), sydney);
    ASSERT_TRUE(end);
    EXPECT_EQ(Format::time(*end, "Australia/Sydney"), "17:30");
  }
  // Israel moves its clocks on a weekday: 02:00 on Friday 28 March 2025
  // becomes 03:00. The hold still ends at 17:30 on the wall, 16 h 30 min
  // after midnight, and sending is allowed from that moment on.
  const Calendar jerusalem("Asia/Jerusalem");
  const Date noon = jerusalem.date(2025, 3, 28, 12, 0);
  ASSERT_FALSE(outside.allows(noon, jerusalem));
  const auto end = outside.nextAllowed(noon, jerusalem);
  ASSERT_TRUE(end);
  EXPECT_EQ(Format::time(*end, "Asia/Jerusalem"), "17:30");
  EXPECT_EQ(*end - jerusalem.startOfDay(noon), hours(16) + minutes(30));
  EXPECT_TRUE(outside.allows(*end, jerusalem));
  EXPECT_FALSE(outside.allows(*end - seconds(1), jerusalem));
}

TEST(OfficeHours, DescribesTheWindowAndCodesAsJson) {
  EXPECT_EQ(outside.describeWindow(), "before 09:00, after 17:30 and at weekends");
  EXPECT_EQ((OfficeHours{false, 0, 1439}.describeWindow()),
            "before 00:00, after 23:59 and at weekends");
  const Json j = json::parse(R"({"onlyOutside":true,"startMinute":540,"endMinute":1050})");
  EXPECT_EQ(json::decode<OfficeHours>(j), outside);
  EXPECT_EQ(json::encode(outside), j);
  EXPECT_THROW(json::decode<OfficeHours>(json::parse(R"({"onlyOutside":true,"startMinute":540})")),
               JsonDecodeError);
  EXPECT_THROW(json::decode<OfficeHours>(
                   json::parse(R"({"onlyOutside":1,"startMinute":540,"endMinute":1050})")),
               JsonDecodeError);
}
