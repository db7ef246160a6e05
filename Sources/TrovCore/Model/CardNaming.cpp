/*
 * Builds a title from the calendar's date and the trimmed volume name.
 */
#include "TrovCore/Model/CardNaming.hpp"

#include <cstdio>

#include "Platform/Text.hpp"

namespace trov::CardNaming {

std::string title(std::string_view volumeName, Date date, const Calendar& calendar) {
  const LocalTime t = calendar.components(date);
  char day[32];
  // Zero padding makes titles sort by date as plain text: "2026-03-07" precedes "2026-11-01".
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", t.year, t.month, t.day);
  const std::string name = trimmedBlanks(volumeName);
  return name.empty() ? std::string(day) : std::string(day) + " " + name;
}

}  // namespace trov::CardNaming
