/*
 * Repeats an operation on the caller's thread while its failures look temporary. runErased catches
 * each error, lets worthWaiting judge it, and sleeps for the length pauseDuration makes of the
 * pause function's answer.
 */
#include "TrovProvider/Patience.hpp"

#include <cmath>

#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov::Patience {

bool worthWaiting(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    if (e.kind() == TrovAPIError::Kind::transport) return true;
    if (e.kind() != TrovAPIError::Kind::server) return false;
    return e.status() == 408 || e.status() == 429 || e.status() >= 500;
  } catch (...) {
  }
  return false;
}

double pause(int failedTry) {
  return failedTry <= 1 ? 1.0 : 3.0;
}

Duration pauseDuration(double seconds) {
  // Written as a negation because NaN fails each comparison and so lands here too.
  if (!(seconds > 0)) return Duration::zero();
  constexpr double kLongest = 1e9;
  return toDuration(Seconds(std::min(seconds, kLongest)));
}

void runErased(const std::function<void()>& operation, std::stop_token stop, Sleeper& sleeper,
               const Pause& pauseFor) {
  for (int attempt = 1;; ++attempt) {
    try {
      operation();
      return;
    } catch (...) {
      const auto error = std::current_exception();
      // The third failure is thrown at once, with no pause after it. An empty pauseFor falls back
      // to pause.
      if (attempt >= tries || !worthWaiting(error)) throw;
    }
    sleeper.sleep(pauseDuration(pauseFor ? pauseFor(attempt) : pause(attempt)), stop);
  }
}

}  // namespace trov::Patience
