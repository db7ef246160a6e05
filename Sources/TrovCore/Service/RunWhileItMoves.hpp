#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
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

// The one watcher of a client's sends: a thread that, while attempts are
// being watched, wakes every tick and reads how many bytes each has moved.
// An attempt whose count has not changed for longer than its stall rule
// allows is stopped. An attempt puts itself in a slot of the watcher's own
// and takes itself out again without a lock and without waking the thread,
// so a send that ends before the next tick costs two atomic exchanges. The
// thread waits without ticking once a look found nothing to judge and no
// attempt had begun since the look before; the attempt that comes next
// wakes it. It starts with the first attempt and ends with the watcher.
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
    // Kept by the watcher's thread while it holds the attempt's slot.
    std::int64_t last_ = 0;
    MonoTime lastChange_{};
    bool gaveUp_ = false;
    // The slot the attempt sits in; `slotCount` when all were taken and it
    // is linked through itself in the overflow list (under the lock).
    std::size_t slot_ = 0;
    Watch* previous_ = nullptr;
    Watch* next_ = nullptr;
  };

 private:
  static constexpr std::size_t slotCount = 64;
  // A slot holds the address of the attempt in it, with the lowest bit set
  // while the watcher's thread is looking at it. Each on a cache line of its
  // own: the file workers each keep to theirs.
  struct alignas(64) Slot {
    std::atomic<std::uintptr_t> watch{0};
  };
  static constexpr std::uintptr_t beingLookedAt = 1;
  // state_: bit 0 set while the thread waits for an attempt; the rest
  // counts the attempts begun.
  static constexpr std::uint32_t asleep = 1;
  static constexpr std::uint32_t oneBegun = 2;

  void run(std::stop_token stop);
  // True when some attempt is still to be judged.
  bool look();
  bool judge(Watch& w, MonoTime now);

  const StallTiming timing_;
  std::array<Slot, slotCount> slots_{};
  std::atomic<std::uint32_t> state_{0};
  std::atomic<bool> started_{false};
  std::mutex mutex_;           // guards overflow_ and thread_'s start
  Watch* overflow_ = nullptr;  // the first attempt that found no free slot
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
