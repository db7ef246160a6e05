#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Calendar.hpp"
#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// The person's choice to send only outside office hours, and the rule that
// says whether a moment lies inside the office window: weekdays from
// `startMinute` up to (not including) `endMinute`, minutes after local
// midnight. No field is checked or clamped.
struct OfficeHours {
  bool onlyOutside = false;
  std::int64_t startMinute = 540;  // 09:00
  std::int64_t endMinute = 1050;   // 17:30

  bool operator==(const OfficeHours&) const = default;

  // Whether files may be sent at that moment, by the wall clock of the
  // calendar's time zone.
  bool allows(Date date, const Calendar& calendar) const;
  // Inside the window: the moment that day's window ends by the wall clock
  // (the first moment `allows` holds again). Otherwise nothing.
  std::optional<Date> nextAllowed(Date after, const Calendar& calendar) const;
  // "before 09:00, after 17:30 and at weekends"
  std::string describeWindow() const;
};

Json encodeJson(const OfficeHours& hours);
OfficeHours decodeJson(const Json& j, std::type_identity<OfficeHours>);

}  // namespace trov
