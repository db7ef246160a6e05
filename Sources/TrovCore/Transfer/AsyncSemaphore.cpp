#include "TrovCore/Transfer/AsyncSemaphore.hpp"

#include <algorithm>

namespace trov {

AsyncSemaphore::AsyncSemaphore(int permits) : available_(std::max(permits, 0)) {}

void AsyncSemaphore::wait() {
  std::unique_lock lock(mutex_);
  // The test and the queueing happen under one lock, so a signal() cannot
  // slip in between them and be lost.
  if (available_ > 0) {
    --available_;
    return;
  }
  Waiter self;
  waiters_.push_back(&self);
  self.woken.wait(lock, [&] { return self.granted; });
}

void AsyncSemaphore::signal() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  // Notified under the lock: the waiter's record lives on its stack and may
  // be gone as soon as it can see `granted`.
  next->woken.notify_one();
}

int AsyncSemaphore::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

int AsyncSemaphore::waiting() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(waiters_.size());
}

}  // namespace trov
