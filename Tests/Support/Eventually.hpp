#pragma once

#include <chrono>
#include <thread>

namespace trov::test {

// Polls until `done()` holds, for tests that wait on real worker threads.
// The time limit is only a hang guard: false means the wait gave up.
template <class Pred>
bool eventually(Pred done, std::chrono::seconds guard = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace trov::test
