#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Clock.hpp"
#include "TrovCore/Limits/StallWatch.hpp"

namespace trov {

// Why the stall watch gave up on an attempt; written at most once.
class StallFlag {
 public:
  void set(std::string why) {
    std::lock_guard lock(lock_);
    if (!why_) why_ = std::move(why);
  }
  std::optional<std::string> why() const {
    std::lock_guard lock(lock_);
    return why_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<std::string> why_;
};

// What the watcher of a chunk attempt looks at the time with. `tick` is
// how often it looks (1 s in the product; tests shorten it together with
// the stall rule).
struct StallTiming {
  const Clock* clock = &SystemClock::shared();
  Sleeper* sleeper = &SystemClock::shared();
  Duration tick = std::chrono::seconds(1);
};

// Runs `work` on the calling thread with a stop token of its own, while a
// watcher thread reads `moved` every tick. When the count has not changed
// for longer than the stall rule allows, the watcher stops the work, and
// whatever the work then throws becomes TrovAPIError::transport with the
// stall sentence. A stop of `stop` stops the work too. A work that returns
// returns its result, also when the watcher gave up at the same moment.
void runWhileItMovesErased(std::int64_t length, const StallWatch& watch,
                           const std::function<std::int64_t()>& moved,
                           const std::function<void(std::stop_token)>& work, std::stop_token stop,
                           const StallTiming& timing);

template <class Work>
auto runWhileItMoves(std::int64_t length, const StallWatch& watch,
                     const std::function<std::int64_t()>& moved, Work&& work, std::stop_token stop,
                     const StallTiming& timing = {})
    -> std::invoke_result_t<Work&, std::stop_token> {
  using Result = std::invoke_result_t<Work&, std::stop_token>;
  std::optional<Result> result;
  runWhileItMovesErased(
      length, watch, moved, [&](std::stop_token token) { result.emplace(work(token)); }, stop,
      timing);
  return std::move(*result);
}

}  // namespace trov
