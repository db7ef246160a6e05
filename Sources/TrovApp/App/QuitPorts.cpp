#include "TrovApp/App/QuitPorts.hpp"

#include <unistd.h>

#include <thread>

#include "Platform/Spawn.hpp"

namespace trov {

QuitPorts QuitPorts::system() {
  return {.ask = {},
          .terminate = {},
          .spawn = [](const std::filesystem::path& program,
                      const std::vector<std::string>& args) { spawnDetached(program, args); },
          .endProcess = [](int status) { ::_exit(status); },
          .watchdog =
              [](Duration after, std::function<void()> then) {
                std::thread([after, then = std::move(then)] {
                  // Never destroyed: the thread may still wait while the
                  // process ends.
                  static SystemClock* const clock = new SystemClock;
                  clock->sleep(after, {});
                  then();
                }).detach();
              },
          .idleSeconds = {}};
}

std::vector<std::string> restartHelperArguments(const std::filesystem::path& bundle,
                                                std::int32_t pid) {
  // $0 is the bundle and $1 the process; the loop probes every half second.
  static constexpr const char* script =
      "while kill -0 \"$1\" 2>/dev/null; do sleep 0.5; done; sleep 1; "
      "exec \"$0/Contents/MacOS/Trov\"";
  return {"-c", script, bundle.string(), std::to_string(pid)};
}

}  // namespace trov
