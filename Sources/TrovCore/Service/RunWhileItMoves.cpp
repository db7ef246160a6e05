#include "TrovCore/Service/RunWhileItMoves.hpp"

#include "Platform/Cancelled.hpp"
#include "Platform/Problems.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

namespace {

// Where a thread's attempts look for a free slot first: the one its last
// attempt had, so each file worker keeps to one cache line.
std::atomic<std::size_t> nextHint{0};
thread_local std::size_t slotHint = nextHint.fetch_add(1, std::memory_order_relaxed);

}  // namespace

StallWatcher::~StallWatcher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    state_.fetch_add(oneBegun);
    state_.notify_all();
    thread_.join();
  }
}

StallWatcher::Watch::Watch(StallWatcher& watcher, std::int64_t length, StallWatch rule,
                           const std::function<std::int64_t()>& moved, std::stop_source work)
    : watcher_(watcher), length_(length), rule_(rule), moved_(moved), work_(std::move(work)) {
  last_ = moved_();
  lastChange_ = watcher_.timing_.clock->monotonicNow();
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  slot_ = slotCount;
  for (std::size_t i = 0; i < slotCount; ++i) {
    const std::size_t at = (slotHint + i) % slotCount;
    std::uintptr_t empty = 0;
    if (watcher_.slots_[at].watch.compare_exchange_strong(empty, self, std::memory_order_release,
                                                          std::memory_order_relaxed)) {
      slot_ = at;
      slotHint = at;
      break;
    }
  }
  if (slot_ == slotCount || !watcher_.started_.load(std::memory_order_acquire)) {
    std::lock_guard lock(watcher_.mutex_);
    if (slot_ == slotCount) {
      next_ = watcher_.overflow_;
      if (next_) next_->previous_ = this;
      watcher_.overflow_ = this;
    }
    if (!watcher_.thread_.joinable()) {
      watcher_.thread_ = std::jthread([&w = watcher_](std::stop_token stop) {
        guardThread("The stall watch", [&] { w.run(stop); });
      });
      watcher_.started_.store(true, std::memory_order_release);
    }
  }
  // A thread that is ticking finds the attempt at its next tick; only one
  // that waits for an attempt is woken.
  if (watcher_.state_.fetch_add(oneBegun, std::memory_order_seq_cst) & asleep)
    watcher_.state_.notify_one();
}

StallWatcher::Watch::~Watch() {
  if (slot_ == slotCount) {
    std::lock_guard lock(watcher_.mutex_);
    if (previous_) previous_->next_ = next_;
    if (next_) next_->previous_ = previous_;
    if (watcher_.overflow_ == this) watcher_.overflow_ = next_;
    return;
  }
  // Out of the slot once the watcher's thread is not looking at this attempt.
  std::atomic<std::uintptr_t>& slot = watcher_.slots_[slot_].watch;
  const auto self = reinterpret_cast<std::uintptr_t>(this);
  for (std::uintptr_t seen = self;
       !slot.compare_exchange_strong(seen, 0, std::memory_order_acquire, std::memory_order_acquire);
       seen = self)
    slot.wait(seen, std::memory_order_acquire);
}

void StallWatcher::run(std::stop_token stop) {
  std::uint32_t seen = state_.load() & ~asleep;
  for (;;) {
    try {
      timing_.sleeper->sleep(timing_.tick, stop);
    } catch (const Cancelled&) {
      return;
    }
    if (look()) {
      seen = state_.load() & ~asleep;
      continue;
    }
    // Nothing to judge: the thread waits unless an attempt began since the
    // last look (the next one may well begin before the next tick).
    std::uint32_t now = state_.load();
    if (now != seen) {
      seen = now;
      continue;
    }
    if (!state_.compare_exchange_strong(now, now | asleep)) {
      seen = now & ~asleep;
      continue;
    }
    while (!stop.stop_requested() && state_.load() == (now | asleep)) state_.wait(now | asleep);
    seen = state_.fetch_and(~asleep) & ~asleep;
    if (stop.stop_requested()) return;
  }
}

bool StallWatcher::judge(Watch& w, MonoTime now) {
  if (w.gaveUp_) return false;
  const std::int64_t moved = w.moved_();
  if (moved != w.last_) {
    w.last_ = moved;
    w.lastChange_ = now;
    return true;
  }
  const double still = Seconds(now - w.lastChange_).count();
  if (w.rule_.giveUp(moved, w.length_, still)) {
    w.gaveUp_ = true;
    w.flag_.set(StallWatch::sentence(moved, w.length_));
    w.work_.request_stop();
    return false;
  }
  return true;
}

bool StallWatcher::look() {
  const MonoTime now = timing_.clock->monotonicNow();
  bool judging = false;
  for (Slot& slot : slots_) {
    std::uintptr_t held = slot.watch.load(std::memory_order_acquire);
    // An attempt that leaves meanwhile is not looked at.
    if (held == 0 ||
        !slot.watch.compare_exchange_strong(held, held | beingLookedAt, std::memory_order_acquire,
                                            std::memory_order_relaxed))
      continue;
    judging |= judge(*reinterpret_cast<Watch*>(held), now);
    slot.watch.store(held, std::memory_order_release);
    slot.watch.notify_all();  // an attempt that waits to leave
  }
  std::lock_guard lock(mutex_);
  for (Watch* w = overflow_; w; w = w->next_) judging |= judge(*w, now);
  return judging;
}

void runWhileItMovesErased(std::int64_t length, const StallWatch& watch,
                           const std::function<std::int64_t()>& moved,
                           const std::function<void(std::stop_token)>& work, std::stop_token stop,
                           StallWatcher& watcher) {
  std::stop_source workStop;
  std::stop_callback forward(stop, [&] { workStop.request_stop(); });
  std::optional<std::string> why;
  {
    StallWatcher::Watch watched(watcher, length, watch, moved, workStop);
    try {
      work(workStop.get_token());
      return;
    } catch (...) {
      why = watched.why();
      if (!why) throw;
    }
  }
  throw TrovAPIError::transport(*why);
}

}  // namespace trov
