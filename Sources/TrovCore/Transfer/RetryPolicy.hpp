#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <stop_token>
#include <string>

#include "Platform/Clock.hpp"

namespace trov {

// The engine's one rule for trying again: a service step or a chunk is
// tried up to maxAttempts times in all for failures the service may get
// past (TrovAPIError::isRetryable), pausing min(base × 2^(n−1), 60) s after
// try n. Every retry is announced before its pause (the engine logs it). A
// stop ends a pause at once with Cancelled; a failure that comes while
// stopped is not tried again.
struct RetryPolicy {
  double base = 2.0;  // seconds
  std::int64_t maxAttempts = 6;

  double pause(std::int64_t attempt) const;

  // Runs `step` (given the try's number, from 1, and returning a T) until it
  // returns or fails for good, and returns its result or throws its last
  // failure unchanged. `retrying` (called as (const std::string& why,
  // double pause); may be empty) hears the failure's sentence and the pause
  // in seconds.
  template <class T, class Step, class Retrying = std::nullptr_t>
  T run(const Step& step, const Retrying& retrying, Sleeper& sleeper, std::stop_token stop) const {
    for (std::int64_t attempt = 1;; ++attempt) {
      try {
        return step(attempt);
      } catch (...) {
        // Wrapped only for a retry: a callable that holds more than two
        // pointers would be copied to the heap for every step.
        const std::function<void(const std::string&, double)> announce = retrying;
        wait(std::current_exception(), attempt, announce, sleeper, stop);
      }
    }
  }

 private:
  // Rethrows `failure` when it is final; else announces and sleeps the pause.
  void wait(const std::exception_ptr& failure, std::int64_t attempt,
            const std::function<void(const std::string&, double)>& retrying, Sleeper& sleeper,
            std::stop_token stop) const;
};

}  // namespace trov
