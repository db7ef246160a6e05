#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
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

// What the watcher looks at the time with. `tick` is how often it looks
// (1 s in the product; tests shorten it together with the stall rule).
struct StallTiming {
  const Clock* clock = &SystemClock::shared();
  Sleeper* sleeper = &SystemClock::shared();
  Duration tick = std::chrono::seconds(1);
};

// The one watcher of a client's sends: a thread that, while any attempt is
// watched, wakes every tick and reads how many bytes each has moved. An
// attempt whose count has not changed for longer than its stall rule allows
// is stopped. With nothing left to judge the thread waits without ticking.
// It starts with the first attempt and ends with the watcher.
class StallWatcher {
 public:
  explicit StallWatcher(StallTiming timing = {}) : timing_(timing) {}
  StallWatcher(const StallWatcher&) = delete;
  StallWatcher& operator=(const StallWatcher&) = delete;
  ~StallWatcher();

  // One attempt, watched from construction to destruction. `moved` and
  // `work` must outlive it; `moved` is read on the watcher's thread.
  class Watch {
   public:
    Watch(StallWatcher& watcher, std::int64_t length, StallWatch rule,
          const std::function<std::int64_t()>& moved, std::stop_source work);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();
    // The stall sentence once the watcher gave up on the attempt.
    std::optional<std::string> why() const { return flag_.why(); }

   private:
    friend class StallWatcher;
    StallWatcher& watcher_;
    const std::int64_t length_;
    const StallWatch rule_;
    const std::function<std::int64_t()>& moved_;
    std::stop_source work_;
    StallFlag flag_;
    // Kept by the watcher's thread, under its lock.
    std::int64_t last_ = 0;
    MonoTime lastChange_{};
    bool gaveUp_ = false;
    // The watched attempts are linked through themselves (under the lock),
    // so that watching one allocates nothing.
    Watch* previous_ = nullptr;
    Watch* next_ = nullptr;
  };

 private:
  void run(std::stop_token stop);
  void look();

  const StallTiming timing_;
  std::mutex mutex_;  // guards watched_, idle_ and thread_'s start
  std::condition_variable_any changed_;
  Watch* watched_ = nullptr;  // the first watched attempt
  bool idle_ = false;         // the thread waits for an attempt to judge
  std::jthread thread_;
};

// Runs `work` on the calling thread with a stop token of its own, watched
// by `watcher`: when the count that `moved` reads has not changed for longer
// than the stall rule allows, the work is stopped, and whatever it then
// throws becomes TrovAPIError::transport with the stall sentence. A stop of
// `stop` stops the work too. A work that returns returns its result, also
// when the watcher gave up at the same moment.
void runWhileItMovesErased(std::int64_t length, const StallWatch& watch,
                           const std::function<std::int64_t()>& moved,
                           const std::function<void(std::stop_token)>& work, std::stop_token stop,
                           StallWatcher& watcher);

template <class Work>
auto runWhileItMoves(std::int64_t length, const StallWatch& watch,
                     const std::function<std::int64_t()>& moved, Work&& work, std::stop_token stop,
                     StallWatcher& watcher) -> std::invoke_result_t<Work&, std::stop_token> {
  using Result = std::invoke_result_t<Work&, std::stop_token>;
  if constexpr (std::is_void_v<Result>) {
    runWhileItMovesErased(length, watch, moved, work, stop, watcher);
  } else {
    std::optional<Result> result;
    runWhileItMovesErased(
        length, watch, moved, [&](std::stop_token token) { result.emplace(work(token)); }, stop,
        watcher);
    return std::move(*result);
  }
}

}  // namespace trov
