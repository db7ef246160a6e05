#include "TrovCore/Service/RunWhileItMoves.hpp"

#include <thread>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

void runWhileItMovesErased(std::int64_t length, const StallWatch& watch,
                           const std::function<std::int64_t()>& moved,
                           const std::function<void(std::stop_token)>& work, std::stop_token stop,
                           const StallTiming& timing) {
  std::stop_source workStop;
  std::stop_callback forward(stop, [&] { workStop.request_stop(); });
  StallFlag flag;

  std::jthread watcher([&](std::stop_token watching) {
    std::int64_t last = moved();
    MonoTime lastChange = timing.clock->monotonicNow();
    for (;;) {
      try {
        timing.sleeper->sleep(timing.tick, watching);
      } catch (const Cancelled&) {
        return;
      }
      if (watching.stop_requested()) return;
      const std::int64_t now = moved();
      if (now != last) {
        last = now;
        lastChange = timing.clock->monotonicNow();
        continue;
      }
      const double still = Seconds(timing.clock->monotonicNow() - lastChange).count();
      if (watch.giveUp(now, length, still)) {
        flag.set(StallWatch::sentence(now, length));
        workStop.request_stop();
        return;
      }
    }
  });

  try {
    work(workStop.get_token());
  } catch (...) {
    watcher.request_stop();
    watcher.join();
    if (auto why = flag.why()) throw TrovAPIError::transport(*why);
    throw;
  }
  watcher.request_stop();
}

}  // namespace trov
