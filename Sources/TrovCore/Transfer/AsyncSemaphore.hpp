#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

namespace trov {

// Limits how many workers of one process do a piece of work at once. A
// worker that finds no free permit blocks until one is given back; permits
// go to waiters oldest first. A wait is not cut short by cancellation: a
// caller that must react to it checks after wait() returns and gives the
// permit back. There is no upper bound: signal() without a waiter always
// adds a permit.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(int permits);  // a negative count is taken as 0

  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Blocks until the caller holds a permit. Each return must be matched by
  // exactly one signal().
  void wait();
  void signal();

  int available() const;
  int waiting() const;

 private:
  struct Waiter {
    std::condition_variable woken;
    bool granted = false;
  };

  mutable std::mutex mutex_;
  int available_;
  std::deque<Waiter*> waiters_;
};

}  // namespace trov
