#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"

namespace trov::test {

// The Trov program started as `make run` starts it: its whole state in a
// folder of its own, and, when the test runs as root, as the user nobody
// (a copy running as root stands aside).
class TrovProcess {
 public:
  TrovProcess();
  ~TrovProcess();  // ends it with SIGKILL if it still runs
  TrovProcess(const TrovProcess&) = delete;
  TrovProcess& operator=(const TrovProcess&) = delete;

  static std::filesystem::path programPath();

  // The folders it will use; put files there before start().
  Folders folders() const;
  std::filesystem::path logFile() const;
  const std::filesystem::path& home() const { return run_.path(); }

  // Starts it with the run folder's XDG variables, PATH and HOME, and
  // `environment` ("NAME=value") on top.
  void start(const std::vector<std::string>& environment);
  // SIGTERM, then waits: the wait status.
  int stop();
  std::string console() const;

 private:
  TempDir run_;
  pid_t pid_ = 0;
};

}  // namespace trov::test
