#include "TrovCore/Model/OfficeHours.hpp"

#include <limits>

#include "Platform/Json.hpp"
#include "TrovCore/Model/Format.hpp"

namespace trov {

namespace {

bool isWeekend(const LocalTime& t) {
  return t.weekday == 1 || t.weekday == 7;
}

}  // namespace

bool OfficeHours::allows(Date date, const Calendar& calendar) const {
  if (!onlyOutside || startMinute >= endMinute) return true;
  const LocalTime t = calendar.components(date);
  if (isWeekend(t)) return true;
  const std::int64_t m = t.hour * 60 + t.minute;
  return m < startMinute || m >= endMinute;
}

std::optional<Date> OfficeHours::nextAllowed(Date after, const Calendar& calendar) const {
  if (allows(after, calendar)) return std::nullopt;
  // The wall time endMinute names that day, so that on a day the clocks
  // change the hold still ends when sending is allowed again. The calendar
  // carries minutes beyond the day over into the next.
  if (endMinute > std::numeric_limits<int>::max()) return std::nullopt;
  const LocalTime t = calendar.components(after);
  return calendar.date(t.year, t.month, t.day, 0, static_cast<int>(endMinute), 0);
}

std::string OfficeHours::describeWindow() const {
  return "before " + Format::clock(startMinute) + ", after " + Format::clock(endMinute) +
         " and at weekends";
}

Json encodeJson(const OfficeHours& hours) {
  Json j = Json::object();
  json::put(j, "onlyOutside", hours.onlyOutside);
  json::put(j, "startMinute", hours.startMinute);
  json::put(j, "endMinute", hours.endMinute);
  return j;
}

OfficeHours decodeJson(const Json& j, std::type_identity<OfficeHours>) {
  return OfficeHours{json::required<bool>(j, "onlyOutside"),
                     json::required<std::int64_t>(j, "startMinute"),
                     json::required<std::int64_t>(j, "endMinute")};
}

}  // namespace trov
