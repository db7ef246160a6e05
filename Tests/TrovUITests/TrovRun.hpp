#pragma once

// The Trov program started as `make run` starts it, with its state in a
// folder of the test's own, as the user nobody when the test runs as root
// (a root copy stands aside).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"

namespace trov::test {

class TrovRun {
 public:
  TrovRun();
  ~TrovRun();  // ends with SIGKILL any copy it started that still runs
  TrovRun(const TrovRun&) = delete;
  TrovRun& operator=(const TrovRun&) = delete;

  static std::filesystem::path program();
  // Starts `other` from now on in place of the built program (a Trov laid
  // out in a bundle).
  void useProgram(std::filesystem::path other) { program_ = std::move(other); }

  std::filesystem::path write(const std::string& relative, const std::string& bytes) {
    return dir_.write(relative, bytes);
  }
  std::filesystem::path path() const { return dir_.path(); }
  // The folders Trov uses; put files there before start().
  Folders folders() const { return Folders::under(dir_.path()); }
  std::filesystem::path logFile() const { return folders().logs("Trov") / "transfer.log"; }

  // Hands the folder to the user Trov runs as (nobody when root).
  void handOver();
  // Whether a test run as root starts Trov as nobody (as `make run` does);
  // off to see what a copy run as root does.
  bool asNobodyWhenRoot = true;

  // Starts Trov with `arguments`, its output in `console` (a file in the
  // folder), and `more` ("NAME=value", over the run folder's XDG variables,
  // PATH, HOME and the offscreen platform) in its environment; 0 when it
  // cannot start.
  pid_t start(const std::vector<std::string>& arguments, const std::string& console,
              const std::vector<std::string>& more = {});

  // What the file at `relative` in the folder holds; empty when none.
  std::string text(const std::string& relative) const {
    return readFile(dir_ / relative).value_or("");
  }

 private:
  TempDir dir_;
  std::filesystem::path program_ = program();
  std::vector<pid_t> started_;
};

// Waits for the process to end and answers its wait status.
int waitFor(pid_t pid);
// SIGTERM, then the wait status.
int stop(pid_t pid);

}  // namespace trov::test
