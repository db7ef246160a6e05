#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace trov {

// The other processes of this effective user that run this same program
// (their /proc/<pid>/exe is this one's), in increasing process id. `proc`
// is where the process table lies.
std::vector<std::int32_t> otherRunningCopies(const std::filesystem::path& proc = "/proc");

}  // namespace trov
