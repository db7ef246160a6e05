#include "TrovCore/Service/RunWhileItMoves.hpp"

#include "Platform/Cancelled.hpp"
#include "Platform/Problems.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov {

StallWatcher::~StallWatcher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

StallWatcher::Watch::Watch(StallWatcher& watcher, std::int64_t length, StallWatch rule,
                           const std::function<std::int64_t()>& moved, std::stop_source work)
    : watcher_(watcher), length_(length), rule_(rule), moved_(moved), work_(std::move(work)) {
  last_ = moved_();
  lastChange_ = watcher_.timing_.clock->monotonicNow();
  std::lock_guard lock(watcher_.mutex_);
  next_ = watcher_.watched_;
  if (next_) next_->previous_ = this;
  watcher_.watched_ = this;
  if (!watcher_.thread_.joinable())
    watcher_.thread_ = std::jthread([&w = watcher_](std::stop_token stop) {
      guardThread("The stall watch", [&] { w.run(stop); });
    });
  // A thread that is ticking looks at the new attempt at its next tick.
  if (watcher_.idle_) watcher_.changed_.notify_all();
}

StallWatcher::Watch::~Watch() {
  // Under the lock, so the watcher is not looking at this attempt now.
  std::lock_guard lock(watcher_.mutex_);
  if (previous_) previous_->next_ = next_;
  if (next_) next_->previous_ = previous_;
  if (watcher_.watched_ == this) watcher_.watched_ = next_;
}

void StallWatcher::run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      // Only attempts still to be judged need ticks.
      idle_ = true;
      const bool watching = changed_.wait(lock, stop, [&] {
        for (Watch* w = watched_; w; w = w->next_)
          if (!w->gaveUp_) return true;
        return false;
      });
      idle_ = false;
      if (!watching) return;
    }
    try {
      timing_.sleeper->sleep(timing_.tick, stop);
    } catch (const Cancelled&) {
      return;
    }
    look();
  }
}

void StallWatcher::look() {
  std::lock_guard lock(mutex_);
  const MonoTime now = timing_.clock->monotonicNow();
  for (Watch* w = watched_; w; w = w->next_) {
    if (w->gaveUp_) continue;
    const std::int64_t moved = w->moved_();
    if (moved != w->last_) {
      w->last_ = moved;
      w->lastChange_ = now;
      continue;
    }
    const double still = Seconds(now - w->lastChange_).count();
    if (w->rule_.giveUp(moved, w->length_, still)) {
      w->gaveUp_ = true;
      w->flag_.set(StallWatch::sentence(moved, w->length_));
      w->work_.request_stop();
    }
  }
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
