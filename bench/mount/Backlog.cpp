/*
 * Times how a mount copes when the service behind it disappears and comes back. measureBacklog
 * runs fixed phases whose order matters: idle calls first, then many small writes under a fault
 * rule that drops requests, then the rule is removed and the same calls are repeated while the
 * files are sent. The figures gather in one BacklogFigures, which backlogRows and backlogDetail
 * turn into Markdown. A failed step throws, so no partly filled figures are returned.
 */
#include "Backlog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "Harness.hpp"
#include "MountCalls.hpp"
#include "PairedRuns.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kCalls = 30;
constexpr auto kBetweenCalls = std::chrono::milliseconds(200);

// Progress goes to stderr because the program prints its report on stdout.
void say(const std::string& line) {
  std::cerr << "trov-mount-bench (backlog): " << line << std::endl;
}

void writeSmall(const fs::path& file, const std::string& bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as a failure, since there is no loop to write the rest.
  const bool wrote =
      fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  // close is tested before wrote, so the descriptor is closed even when the write failed. Its
  // result matters because a FUSE file system can report an error at close.
  if (fd < 0 || ::close(fd) != 0 || !wrote)
    throw std::runtime_error("cannot write " + file.string());
}

// A program's calls, as a file manager's or a shell's: one file's attributes
// and one new file made, written and closed; milliseconds for the pair.
double programsCalls(const fs::path& stat, const fs::path& made) {
  Stopwatch t;
  struct stat st {};
  if (::stat(stat.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + stat.string());
  writeSmall(made, "made");
  return t.seconds() * 1000;
}

// Makes tag-0 to tag-29, so each tag needs to be new to the folder for the files to be new. The
// pause falls outside the timed part, and one round lasts at least 30 × 200 ms = 6 s.
std::vector<double> callsEvery(const fs::path& stat, const fs::path& folder,
                               const std::string& tag) {
  std::vector<double> ms;
  for (int k = 0; k < kCalls; ++k) {
    ms.push_back(programsCalls(stat, folder / (tag + "-" + std::to_string(k))));
    std::this_thread::sleep_for(kBetweenCalls);
  }
  return ms;
}

}  // namespace

BacklogFigures measureBacklog(const BacklogRun& run) {
  BacklogFigures f;
  const char* given = std::getenv("TROV_BENCH_MOUNT_BACKLOG");
  f.files = std::max<std::int64_t>(1000, given && *given ? std::atoll(given) : 20000);
  // 20000 files give 20 stretches of 1000; the minimum of 1000 files gives 10 stretches of 100.
  // The first and last stretch are therefore always different ones. Text that atoll cannot read
  // becomes 0 and is raised to 1000.
  f.step = std::max<std::int64_t>(100, f.files / 20);
  const fs::path backlog = run.root / "Jobs/Backlog", calls = run.root / "Jobs/Calls";
  fs::create_directories(backlog);
  fs::create_directories(calls);
  writeSmall(calls / "seen", "seen");
  waitDrained(run.unsent, run.hostLog);
  f.idleMs = callsEvery(calls / "seen", calls, "idle");

  f.loadWrite = firstLoad();
  control(run.baseURL, "POST", "control/faults",
          R"({"path": "/api/*", "action": "drop", "times": 100000000})");
  Stopwatch stretch;
  for (std::int64_t i = 0; i < f.files; ++i) {
    writeSmall(backlog / ("f" + std::to_string(i)), "backlog " + std::to_string(i));
    // Only full stretches are timed: with 20019 files the last 19 are written but enter no figure.
    if ((i + 1) % f.step != 0) continue;
    const double ms = stretch.seconds() * 1000 / static_cast<double>(f.step);
    if (i + 1 == f.step) f.firstMs = ms;
    f.lastMs = ms;
    stretch = Stopwatch();
  }
  say(std::to_string(f.files) + " files written while the trov was out of reach: " +
      fixed(f.firstMs, 2) + " ms a file at first, " + fixed(f.lastMs, 2) + " at the end");

  f.loadSend = firstLoad();
  control(run.baseURL, "DELETE", "control/faults");
  Stopwatch sending;
  // f7 always exists, as at least 1000 files were written. The new files go to Jobs/Calls, so they
  // do not disturb the count of Jobs/Backlog.
  f.busyMs = callsEvery(backlog / "f7", calls, "busy");
  const std::int64_t sentWhileCalling = recordsIn(run.api, "Jobs/Backlog");
  while (recordsIn(run.api, "Jobs/Backlog") < f.files) {
    if (sending.seconds() > 1800)
      throw std::runtime_error("the backlog never landed; see " + run.hostLog.string());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // This clock started before the busy calls, so it includes their 6 s of pauses even if the
  // backlog landed sooner.
  f.sentSeconds = sending.seconds();
  say("sent in " + fixed(f.sentSeconds, 1) + " s (" + std::to_string(sentWhileCalling) +
      " while the calls ran); calls idle " + fixed(median(f.idleMs), 2) + " ms, while sending " +
      fixed(median(f.busyMs), 2) + " ms (median)");
  // The loop above counted Jobs/Backlog alone; the files made by the calls may still be waiting.
  waitDrained(run.unsent, run.hostLog);
  return f;
}

std::string backlogRows(const BacklogFigures& f) {
  std::ostringstream out;
  const double growth = f.lastMs / f.firstMs;
  const double busy = median(f.busyMs) / median(f.idleMs);
  // The verdicts use the unrounded ratios: a growth of 1.504 prints as 1.50 and still misses the
  // target. The empty cell keeps the main table's MB/s column in place.
  out << "| " << f.files << " small files written into the mount while the trov is out of "
      << "reach: ms a file over the last " << f.step << " against the first " << f.step << " | "
      << fixed(f.lastMs, 2) << " |  | " << fixed(growth, 2) << " × first | ≤ 1.5 × first | "
      << met(growth <= 1.5) << " |\n"
      << "| a program's stat and new file while that backlog is sent, median of " << kCalls
      << " (ms) | " << fixed(median(f.busyMs), 2) << " |  | " << fixed(busy, 2)
      << " × idle | ≤ 5 × idle | " << met(busy <= 5) << " |\n";
  return out.str();
}

std::string backlogDetail(const BacklogFigures& f) {
  std::ostringstream out;
  // These are iterators into the vectors, dereferenced below, so both lists must hold at least one
  // time; measureBacklog fills each with 30.
  const auto [idleLow, idleHigh] = std::minmax_element(f.idleMs.begin(), f.idleMs.end());
  const auto [busyLow, busyHigh] = std::minmax_element(f.busyMs.begin(), f.busyMs.end());
  out << "A backlog: " << f.files << " small files written one after another into a folder of "
      << "the mount while every request of the host to the trov was dropped (the service's "
      << "fault rule), timed in stretches of " << f.step << " files (load " << f.loadWrite
      << "); then the rule removed and, every " << kBetweenCalls.count() << " ms, a program's "
      << "stat of one of those files and a new file made, written and closed in another "
      << "folder, " << kCalls << " times, idle before the backlog and again while it was sent "
      << "(load " << f.loadSend << "). Idle: median " << fixed(median(f.idleMs), 2) << " ms ("
      << fixed(*idleLow, 2) << "–" << fixed(*idleHigh, 2) << "); while sent: median "
      << fixed(median(f.busyMs), 2) << " ms (" << fixed(*busyLow, 2) << "–" << fixed(*busyHigh, 2)
      << "). The backlog landed " << fixed(f.sentSeconds, 1) << " s after the trov's return ("
      << fixed(static_cast<double>(f.files) / f.sentSeconds, 0) << " files/s).\n\n";
  return out.str();
}

}  // namespace trov::bench
