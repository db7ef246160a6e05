#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <set>
#include <stop_token>
#include <vector>

#include "Platform/Clock.hpp"

namespace trov::test {

// Virtual time for several worker threads that pace themselves with sleeps.
// Unlike ManualClock, time moves event by event: step() waits until the
// expected number of threads are parked in sleep(), then jumps to the
// earliest deadline and counts those sleepers as woken at once, so the next
// step() cannot run ahead of a thread that has not yet noticed it woke.
class SimulatedTime final : public Clock, public Sleeper {
 public:
  Date now() const override;
  MonoTime monotonicNow() const override;
  void sleep(Duration d, std::stop_token stop) override;

  // False when `parked` sleepers did not show up within the real-time guard.
  bool step(std::size_t parked, std::chrono::seconds guard = std::chrono::seconds(30));

  // Every duration passed to sleep(), in call order.
  std::vector<Duration> sleeps() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  MonoTime mono_ = MonoTime{} + std::chrono::hours(1);
  std::multiset<MonoTime> pending_;
  std::vector<Duration> sleeps_;
};

}  // namespace trov::test
