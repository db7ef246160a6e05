#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace trov {
class HTTPTrovAPI;
}

namespace trov::bench {

// What the mount's sections share: the service's control endpoints, its
// records, and the host's folders.

std::string fixed(double value, int decimals);
// A target's mark in the results' table.
std::string met(bool ok);
// The 1-minute load average.
std::string firstLoad();

// A call to the service's control endpoints (faults, recorded requests).
std::string control(const std::string& baseURL, const std::string& method, const std::string& path,
                    const std::string& body = {});
// Files the service's records hold in a trov folder (0 while it has none).
std::int64_t recordsIn(HTTPTrovAPI& api, const std::string& folder);
// Files in a folder (0 when there is none yet).
std::int64_t filesIn(const std::filesystem::path& folder);
// Waits until the host has sent everything it holds.
void waitDrained(const std::filesystem::path& unsent, const std::filesystem::path& hostLog);

}  // namespace trov::bench
