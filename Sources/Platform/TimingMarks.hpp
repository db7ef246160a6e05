#pragma once

#include <string_view>

namespace trov {

// Where time goes across processes (the mount host, the service, a
// benchmark): with TROV_TIMING_MARKS naming a file, each mark appends
// "<CLOCK_MONOTONIC seconds> <pid>/<thread> <what>" to it; unset, a mark
// costs one test of a flag read once.
bool timingMarksOn();
void timingMark(std::string_view what);

}  // namespace trov
