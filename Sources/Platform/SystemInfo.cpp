/*
 * Reads the kernel's release text with uname and takes up to three dot-separated numbers from its
 * front; a failed uname gives all zeros.
 */
#include "Platform/SystemInfo.hpp"

#include <sys/utsname.h>

#include <array>

namespace trov {

OperatingSystemVersion parseOperatingSystemRelease(std::string_view release) {
  std::array<std::int64_t, 3> numbers{};
  size_t i = 0;
  for (size_t field = 0; field < numbers.size(); ++field) {
    if (i >= release.size() || release[i] < '0' || release[i] > '9') break;
    std::int64_t n = 0;
    for (; i < release.size() && release[i] >= '0' && release[i] <= '9'; ++i) {
      // Further digits are passed over but not added: n stays below 10^13 and cannot overflow.
      if (n < 1'000'000'000'000) n = n * 10 + (release[i] - '0');
    }
    numbers[field] = n;
    // "6.1-rc2" stops at the dash and gives 6, 1, 0.
    if (i >= release.size() || release[i] != '.') break;
    ++i;
  }
  return {numbers[0], numbers[1], numbers[2]};
}

OperatingSystemVersion operatingSystemVersion() {
  utsname u{};
  if (::uname(&u) != 0) return {};
  return parseOperatingSystemRelease(u.release);
}

}  // namespace trov
