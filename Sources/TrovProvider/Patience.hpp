#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Platform/Clock.hpp"

namespace trov::Patience {

// Rides out a passing failure of one service call: up to three tries,
// pausing after a failure that waiting can cure.

inline constexpr int tries = 3;

// From the number of the try that has just failed to the seconds to pause.
using Pause = std::function<double(int failedTry)>;

// Transport failures and the service's 408, 429 and 5xx; nothing else, not
// cancellation, not wrongChunkRoute.
bool worthWaiting(std::exception_ptr error);

// 1 s after the first try, 3 s after any later one.
double pause(int failedTry);

// The pause to sleep for an answer of a pause function: negative and
// not-a-number answers are none; huge ones are held to about 30 years.
Duration pauseDuration(double seconds);

// Runs `operation` until it returns, or throws its last error: after a
// failure that is not worth waiting for, or after the third try. A stop
// during a pause throws Cancelled and drops the operation's error.
void runErased(const std::function<void()>& operation, std::stop_token stop, Sleeper& sleeper,
               const Pause& pauseFor);

template <class Operation>
std::invoke_result_t<Operation&> run(Operation&& operation, std::stop_token stop,
                                     Sleeper& sleeper = SystemClock::shared(),
                                     const Pause& pauseFor = pause) {
  using Result = std::invoke_result_t<Operation&>;
  if constexpr (std::is_void_v<Result>) {
    runErased([&] { operation(); }, stop, sleeper, pauseFor);
  } else {
    std::optional<Result> result;
    runErased([&] { result.emplace(operation()); }, stop, sleeper, pauseFor);
    return std::move(*result);
  }
}

}  // namespace trov::Patience
