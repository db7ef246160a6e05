/*
 * Settles what follows a failed try: wait() either throws, which ends the loop in run(), or
 * returns after the pause, which starts the next try.
 */
#include "TrovCore/Transfer/RetryPolicy.hpp"

#include <algorithm>
#include <cmath>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Service/CaughtError.hpp"

namespace trov {

double RetryPolicy::pause(std::int64_t attempt) const {
  // With base 2, tries 1 to 5 give 2, 4, 8, 16 and 32 s; try 6 would give 64, cut to 60.
  return std::min(base * std::pow(2.0, static_cast<double>(attempt - 1)), 60.0);
}

void RetryPolicy::wait(const std::exception_ptr& failure, std::int64_t attempt,
                       const std::function<void(const std::string&, double)>& retrying,
                       Sleeper& sleeper, std::stop_token stop) const {
  const CaughtError caught = CaughtError::of(failure);
  if (!caught.retryable() || attempt >= maxAttempts || stop.stop_requested())
    std::rethrow_exception(failure);
  const double seconds = pause(attempt);
  if (retrying) retrying(caught.description, seconds);
  sleeper.sleep(toDuration(Seconds(seconds)), stop);
  // Returning normally here would make run() start another try after a stop.
  if (stop.stop_requested()) throw Cancelled();
}

}  // namespace trov
