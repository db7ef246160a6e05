#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// What every measurement of the benchmark stands on: wall time, temporary
// folders, test files, runs in a child process of their own (so each one's
// peak memory and CPU time are its own) and the local trov service started
// as a separate program on loopback.
namespace trov::bench {

using Json = nlohmann::json;

constexpr double MB = 1'000'000.0;
constexpr std::int64_t MiB = 1024 * 1024;
constexpr double GiB = 1024.0 * 1024.0 * 1024.0;

// Seconds on the monotonic clock.
double monotonicSeconds();

class Stopwatch {
 public:
  Stopwatch() : start_(monotonicSeconds()) {}
  double seconds() const { return monotonicSeconds() - start_; }

 private:
  double start_;
};

// A fresh folder in `base` (by default $TMPDIR, or /tmp), removed with
// everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "trov-bench",
                      const std::filesystem::path& base = {});
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The system's temporary folder: $TMPDIR, or /tmp.
std::filesystem::path temporaryFolder();
// Bytes free for this user on the file system that holds `folder`; 0 when
// it cannot be asked.
std::int64_t freeBytes(const std::filesystem::path& folder);

// The machine as the table reports it.
int coreCount();
// The three load averages of /proc/loadavg, as "1.02 0.88 0.61".
std::string loadAverage();
// "2025-12-13 09:41 UTC".
std::string utcNow();

// Writes a file of `size` bytes that do not compress (a fast generator
// seeded by `seed`, so two files with different seeds differ).
void makeFile(const std::filesystem::path& path, std::int64_t size, std::uint64_t seed);
// `count` files of `size` bytes in `folder`, named so they sort in order.
std::vector<std::filesystem::path> makeFiles(const std::filesystem::path& folder,
                                             std::int64_t count, std::int64_t size,
                                             std::uint64_t seed);
// The peak resident memory of this process since its exec (VmHWM), in MiB.
double ownPeakRssMiB();
// Reads the files once so that they sit in the page cache.
void warmCache(const std::vector<std::filesystem::path>& files);

// A run of this program in a child process: it gets a request (JSON) and
// leaves its answer (JSON). CPU time and context switches come from the
// kernel's account of the child when it ends; its thread count is read every
// 10 ms while it runs. Peak resident memory is the child's own, as it reads
// it at its end ("peakRssMiB" in the answer): the kernel's account would
// count the pages it shared with this process before its exec, and this
// process holds every file's path and hash.
struct ChildRun {
  Json answer;
  double cpuSeconds = 0;  // user + system
  double peakRssMiB = 0;
  long contextSwitches = 0;  // voluntary and involuntary
  // Waits of its own (a lock, a poll, a sleep): unlike the involuntary ones,
  // the same however loaded the machine is.
  long voluntarySwitches = 0;
  int peakThreads = 0;
  // The figures above in the answer's fields "cpuSeconds", "peakRssMiB",
  // "contextSwitches", "voluntarySwitches" and "peakThreads".
  Json answerWithCost() const;
};
// Runs `self --child REQUEST ANSWER`, behind `wrapper` when one is given
// (a profiler's command line, say). Throws when the child fails.
ChildRun runChild(const std::filesystem::path& self, const Json& request,
                  const std::filesystem::path& scratch,
                  const std::vector<std::string>& wrapper = {});

// CPU seconds (user + system) a running process has used so far.
double processCpuSeconds(pid_t pid);

// The local trov service as its own program, on a free loopback port,
// keeping its files in a folder of its own.
class ServiceProcess {
 public:
  ServiceProcess(const std::filesystem::path& program, const std::filesystem::path& folder,
                 std::int64_t chunkSize);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& token() const { return token_; }
  double cpuSeconds() const { return processCpuSeconds(pid_); }
  void stop();

 private:
  pid_t pid_ = -1;
  std::string baseURL_;
  std::string token_;
};

}  // namespace trov::bench
