#pragma once

#include <string>
#include <string_view>

namespace trov {

// The order people see file names in: letters without regard to case, runs
// of digits by their value (File 2 before File 10), in the en_AU locale
// whatever the machine's. Negative, zero or positive like strcmp; texts
// that differ only in letter case compare equal.
int localizedStandardCompare(std::string_view a, std::string_view b);

// A key whose byte order (as std::string compares) is the order above, equal
// keys for texts that compare equal. Sorting many texts by their keys costs
// one key a text instead of a comparison's work at every step of the sort.
std::string localizedStandardSortKey(std::string_view text);

}  // namespace trov
