#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"

namespace trov {

// A question the person answers before the application goes on.
struct Question {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;  // the first is the default
};

// What quitting and restarting take from the shell and the system. Empty
// functions stand for what the machine lacks, as each says.
struct QuitPorts {
  // Asks modally and answers the index of the button chosen. Empty: nobody
  // can be asked, which counts as the default button.
  std::function<std::size_t(const Question&)> ask;
  // Asks the shell to end the application on the next turn of its loop, as
  // a termination request that did not come from the system. Empty: nothing.
  std::function<void()> terminate;
  // Starts a program that outlives this process; throws when it cannot.
  std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args)>
      spawn;
  // Ends the process at once with the status, running no destructors.
  std::function<void(int status)> endProcess;
  // Runs `then` once `after` has passed, on a thread of its own that nothing
  // stops or waits for: the quit watchdog, which must outlive the model and
  // the loop whose hang it is there to end. Empty: no watchdog.
  std::function<void(Duration after, std::function<void()> then)> watchdog;
  // Seconds since the session's last input; none when unknown, which counts
  // as not idle.
  std::function<std::optional<double>()> idleSeconds;

  // spawn, endProcess, watchdog and the rest as the running system offers them
  // (idleSeconds and terminate stay empty: the shell sets them).
  static QuitPorts system();
};

// The arguments of /bin/sh for the helper that restarts into the copy
// installed at `bundle`: it waits for process `pid` to end, then starts the
// bundle's Contents/MacOS/Trov. Both values travel as arguments, never as
// part of the script.
std::vector<std::string> restartHelperArguments(const std::filesystem::path& bundle,
                                                std::int32_t pid);

}  // namespace trov
