#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <vector>

#include "Platform/Cancelled.hpp"
#include "Platform/Clock.hpp"

namespace trov::test {

// Virtual time in which every pause ends at once: sleep() moves the clock
// on by the pause and remembers it, or throws Cancelled when the stop has
// fired (before or, through the hook, during the pause). For code that
// paces one thread with sleeps, so its timeline is exact and instant.
class SkippingTime final : public Clock, public Sleeper {
 public:
  explicit SkippingTime(Date start = Date{std::chrono::seconds{1'700'000'000}}) : wall_(start) {}

  Date now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  MonoTime monotonicNow() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void sleep(Duration d, std::stop_token stop) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<Seconds>(d).count());
      hook = onSleep_;
    }
    if (hook) hook();
    if (stop.stop_requested()) throw Cancelled();
    advance(d);
  }

  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<Date::duration>(d);
    mono_ += d;
  }
  // Seconds of every pause, in order.
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }
  // Runs at the start of every pause (to stop a task while it waits, say).
  void onSleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    onSleep_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  Date wall_;
  MonoTime mono_ = MonoTime{} + std::chrono::hours(1);
  std::vector<double> sleeps_;
  std::function<void()> onSleep_;
};

}  // namespace trov::test
