#pragma once

#include <string_view>

namespace trov {

// The order people see file names in: letters without regard to case, runs
// of digits by their value (File 2 before File 10), in the en_AU locale
// whatever the machine's. Negative, zero or positive like strcmp; texts
// that differ only in letter case compare equal.
int localizedStandardCompare(std::string_view a, std::string_view b);

}  // namespace trov
