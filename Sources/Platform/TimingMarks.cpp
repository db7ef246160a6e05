/*
 * Appends time-stamped lines to a file named by the environment, for following several processes
 * on one clock. Both functions go through marksFd, where -1 stands for off.
 */
#include "Platform/TimingMarks.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace trov {
namespace {

int marksFd() {
  // Set up once, on the first call from whichever thread; later changes of the variable have no
  // effect, and the descriptor stays open.
  static const int fd = [] {
    const char* file = std::getenv("TROV_TIMING_MARKS");
    return file && *file ? ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }();
  return fd;
}

}  // namespace

bool timingMarksOn() {
  return marksFd() >= 0;
}

void timingMark(std::string_view what) {
  const int fd = marksFd();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char head[64];
  // Nanoseconds are cut to microseconds: 12 s and 3456789 ns give "12.003456".
  const int n = std::snprintf(head, sizeof head, "%ld.%06ld %d/%ld ", static_cast<long>(now.tv_sec),
                              now.tv_nsec / 1000, static_cast<int>(::getpid()),
                              static_cast<long>(::syscall(SYS_gettid)));
  std::string line(head, static_cast<std::size_t>(n));
  line.append(what);
  line += '\n';
  // One write with O_APPEND: lines of several processes do not interleave.
  [[maybe_unused]] const ssize_t ignored = ::write(fd, line.data(), line.size());
}

}  // namespace trov
