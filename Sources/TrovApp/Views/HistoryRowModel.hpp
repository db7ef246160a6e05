#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Calendar.hpp"
#include "Platform/Uuid.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"
#include "TrovCore/Model/Tone.hpp"

namespace trov {

// One line of the activity history as the Activity window (and the panel's
// recent lines) draw it.
struct HistoryRowModel {
  Uuid id;
  std::string icon;  // a symbol name
  Tone iconTone = Tone::soft;
  std::string text;
  // Shown only when present and not empty.
  std::optional<std::string> place{};
  // The trov path the row can show in the file manager; with it the place
  // is a link and hovering offers "Show in Files".
  std::optional<std::string> folder{};
  std::string time;  // the time of day
  bool operator==(const HistoryRowModel&) const = default;

  // The symbol for an entry's kind (exact, case-sensitive).
  static std::string symbolFor(std::string_view kind);
  static HistoryRowModel of(const ActivityEntry& entry, const Calendar& calendar);
};

// The time of day as the windows show it, in the calendar's time zone.
std::string timeOfDay(Date at, const Calendar& calendar);

}  // namespace trov
