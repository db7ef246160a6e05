#pragma once

#include <cstdint>
#include <string>

namespace trov {

// A whole number as the person reads it: en_AU decimal style (a comma between
// groups of three digits, a hyphen-minus before negatives), whatever the
// machine's locale. Safe to call from any thread.
std::string formatGrouped(std::int64_t n);
// The same in the decimal style of the given locale (an ICU name, "de_DE").
std::string formatGroupedIn(std::int64_t n, const std::string& locale);

// A double with a fixed number of decimals and a full stop, as printf's "%.Nf"
// gives it in the C locale (nearest, exact halves to even; "nan", "inf"),
// whatever locale the process has set.
std::string formatFixed(double value, int decimals);

}  // namespace trov
