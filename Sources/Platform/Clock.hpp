#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace trov {

using Date = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// Seconds as a floating duration, for the many rules written in seconds.
using Seconds = std::chrono::duration<double>;

// The moment `seconds` after 1 January 1970 UTC; nothing when the value is not
// finite or lies outside what a Date holds (about the years 1678 to 2262).
std::optional<Date> dateFromUnixSeconds(double seconds);

template <class Rep, class Period>
constexpr Duration toDuration(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration_cast<Duration>(d);
}

// Wall and monotonic time. Everything that reads the time takes a Clock so
// tests can run on a virtual one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Date now() const = 0;
  virtual MonoTime monotonicNow() const = 0;
};

// Waits that can be cut short. sleep() throws Cancelled when the token stops.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(Duration d, std::stop_token stop) = 0;
};

class SystemClock final : public Clock, public Sleeper {
 public:
  static SystemClock& shared();
  Date now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
  void sleep(Duration d, std::stop_token stop) override;
};

// A clock that moves only when told. Sleepers on it wake when advance()
// passes their deadline, so worker threads in tests follow virtual time.
class ManualClock final : public Clock, public Sleeper {
 public:
  explicit ManualClock(Date start = Date{std::chrono::seconds{1'700'000'000}});

  Date now() const override;
  MonoTime monotonicNow() const override;
  void sleep(Duration d, std::stop_token stop) override;

  void advance(Duration d);
  void setNow(Date wall);  // moves wall time only; monotonic time never goes back

  // How many threads sit in sleep() right now; lets a test wait until a
  // worker has reached its pause before moving time on.
  int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  Date wall_;
  MonoTime mono_;
  int sleepers_ = 0;
};

}  // namespace trov
