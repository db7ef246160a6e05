#pragma once

#include <cstdint>
#include <string_view>

namespace trov {

struct OperatingSystemVersion {
  std::int64_t major = 0, minor = 0, patch = 0;
};

// The running kernel's version (uname's release "6.1.0-18-amd64" gives 6, 1,
// 0); missing numbers are 0.
OperatingSystemVersion operatingSystemVersion();

// The leading "major.minor.patch" numbers of a release text.
OperatingSystemVersion parseOperatingSystemRelease(std::string_view release);

}  // namespace trov
