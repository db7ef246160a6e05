#pragma once

#include <optional>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/DateFormat.hpp"

namespace trov {

// The Gregorian calendar in one time zone: the machine's (`current()`) or a
// named one, which rules take as an argument so tests can pin the zone.
class Calendar {
 public:
  static Calendar current() { return Calendar(); }
  explicit Calendar(std::string timeZone) : timeZone_(std::move(timeZone)) {}

  const std::optional<std::string>& timeZone() const { return timeZone_; }

  // Year, month, day, time of day and weekday (1 = Sunday … 7 = Saturday).
  LocalTime components(Date date) const { return localTime(date, timeZone_); }

  // The moment a wall time names. Fields may run over (hour 25 is 01:00 the
  // next day, minute -1 the last minute of the day before); a time skipped
  // by a daylight-saving change moves forward, a repeated one takes the first.
  Date date(int year, int month, int day, int hour, int minute, int second = 0) const {
    return dateFromLocal(year, month, day, hour, minute, second, timeZone_);
  }

  // The first moment of the date's day.
  Date startOfDay(Date date) const {
    const LocalTime t = components(date);
    return this->date(t.year, t.month, t.day, 0, 0, 0);
  }

 private:
  Calendar() = default;
  std::optional<std::string> timeZone_;
};

}  // namespace trov
