#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace trov {
class HTTPTrovAPI;
}

namespace trov::bench {

// A backlog: many small files written into the mount while the trov cannot
// be reached (each of its requests dropped by the service's fault rule),
// then the trov back. Measured: how fast the writes go as the backlog
// grows, and a program's calls (a file's attributes, a new file made and
// closed) idle before it and while the backlog is sent. Its size comes
// from TROV_BENCH_MOUNT_BACKLOG [20000].
struct BacklogRun {
  std::string baseURL;  // the service's, for its fault rules
  HTTPTrovAPI& api;
  std::filesystem::path root;    // the mount
  std::filesystem::path unsent;  // the host's unsent folder
  std::filesystem::path hostLog;
};
struct BacklogFigures {
  std::int64_t files = 0;
  std::int64_t step = 0;               // files in each stretch timed
  double firstMs = 0, lastMs = 0;      // ms a file, the first and last stretch
  std::vector<double> idleMs, busyMs;  // a program's calls, idle and while the backlog is sent
  double sentSeconds = 0;              // from the trov's return until all landed
  std::string loadWrite, loadSend;     // 1-minute load as each phase began
};

BacklogFigures measureBacklog(const BacklogRun& run);
// The rows of the main table, and the section below it.
std::string backlogRows(const BacklogFigures& f);
std::string backlogDetail(const BacklogFigures& f);

}  // namespace trov::bench
