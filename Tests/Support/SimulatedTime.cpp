/*
 * Parks sleeping threads on a set of deadlines that step() works through, with one mutex and one
 * condition variable serving both sides.
 */
#include "Support/SimulatedTime.hpp"

#include "Platform/Cancelled.hpp"

namespace trov::test {

// Wall time follows the monotonic clock, which starts at one hour, so the first answer is
// 1'700'003'600 seconds.
Date SimulatedTime::now() const {
  std::lock_guard lock(mutex_);
  return Date{std::chrono::seconds{1'700'000'000}} +
         std::chrono::duration_cast<Date::duration>(mono_.time_since_epoch());
}

MonoTime SimulatedTime::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void SimulatedTime::sleep(Duration d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  sleeps_.push_back(d);
  if (stop.stop_requested()) throw Cancelled();
  if (d <= Duration::zero()) return;
  const MonoTime deadline = mono_ + d;
  const auto entry = pending_.insert(deadline);
  changed_.notify_all();
  // step() removes the entry when it wakes us; only a stop leaves it behind.
  if (!changed_.wait(lock, stop, [&] { return mono_ >= deadline; })) {
    pending_.erase(entry);
    changed_.notify_all();
    throw Cancelled();
  }
}

// `parked` must be at least 1, as the earliest deadline is read. With deadlines 5, 5 and 8, time
// becomes 5 and only 8 stays pending.
bool SimulatedTime::step(std::size_t parked, std::chrono::seconds guard) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, guard, [&] { return pending_.size() >= parked; })) return false;
  mono_ = *pending_.begin();
  pending_.erase(pending_.begin(), pending_.upper_bound(mono_));
  changed_.notify_all();
  return true;
}

std::vector<Duration> SimulatedTime::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace trov::test
