/*
 * Converts Unix seconds to dates and implements the system and the manual clock. Both clocks'
 * sleeps end early through the stop token. ManualClock guards its times and its count of sleepers
 * with one mutex, and moving time wakes the sleepers to look at their deadlines again.
 */
#include "Platform/Clock.hpp"

#include "Platform/Cancelled.hpp"

namespace trov {

std::optional<Date> dateFromUnixSeconds(double seconds) {
  // A second short of each end, so that rounding on the way to whole ticks
  // cannot step past the limit.
  const double lowest = Seconds(Date::min().time_since_epoch()).count() + 1;
  const double highest = Seconds(Date::max().time_since_epoch()).count() - 1;
  if (!(seconds >= lowest && seconds <= highest)) return std::nullopt;  // NaN fails too
  return Date{std::chrono::duration_cast<Date::duration>(Seconds(seconds))};
}

SystemClock& SystemClock::shared() {
  static SystemClock clock;
  return clock;
}

void SystemClock::sleep(Duration d, std::stop_token stop) {
  if (stop.stop_requested()) throw Cancelled();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is never true, so spurious wakeups do not end the wait; only the timeout or the
  // token does.
  cv.wait_for(lock, stop, d, [] { return false; });
  if (stop.stop_requested()) throw Cancelled();
}

ManualClock::ManualClock(Date start) : wall_(start), mono_(MonoTime{} + std::chrono::hours(1)) {}

Date ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

MonoTime ManualClock::monotonicNow() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void ManualClock::sleep(Duration d, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The deadline is set under the same lock that raises sleepers_, so whoever sees the count can
  // advance the clock without missing this sleeper. After sleep(5s), advance(3s) leaves it waiting
  // and advance(2s) ends it. A deadline already reached wins over a stop.
  const MonoTime deadline = mono_ + d;
  ++sleepers_;
  changed_.notify_all();
  const bool reached = changed_.wait(lock, stop, [&] { return mono_ >= deadline; });
  --sleepers_;
  changed_.notify_all();
  if (!reached) throw Cancelled();
}

void ManualClock::advance(Duration d) {
  {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<Date::duration>(d);
  }
  changed_.notify_all();
}

void ManualClock::setNow(Date wall) {
  {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  changed_.notify_all();
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace trov
