#pragma once

#include <string>
#include <string_view>

#include "Platform/Calendar.hpp"

namespace trov {

namespace CardNaming {

// A dated title for a card's contents: "2026-03-07 Untitled", or the date
// alone when the name is blank. The name is trimmed of blanks and tabs.
std::string title(std::string_view volumeName, Date date, const Calendar& calendar);

}  // namespace CardNaming

}  // namespace trov
