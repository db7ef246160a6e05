/*
 * Lets a single report settle a download for everyone waiting on it: the first finish() stores the
 * outcome under the lock and wakes all waiters, and value() then returns or rethrows it.
 */
#include "TrovCore/Service/TrovDownload.hpp"

#include <utility>

#include "Platform/Cancelled.hpp"

namespace trov {

TrovDownload::TrovDownload(std::shared_ptr<Progress> progress, std::function<void()> stop)
    : progress_(std::move(progress)), stop_(std::move(stop)) {}

void TrovDownload::finish(std::exception_ptr failure) {
  {
    std::lock_guard lock(lock_);
    if (ended_) return;
    ended_ = true;
    failure_ = std::move(failure);
  }
  changed_.notify_all();
}

void TrovDownload::value(std::stop_token stop) {
  // Runs at once when the wait is already stopped.
  std::stop_callback onStop(stop, [this] { cancel(); });
  // Taken only after the callback is registered: an already stopped token runs cancel() on this
  // thread, and finish() locks the same mutex.
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return ended_; });
  if (failure_) std::rethrow_exception(failure_);
}

void TrovDownload::cancel() {
  if (stop_) stop_();
  finish(std::make_exception_ptr(Cancelled()));
}

bool TrovDownload::hasEnded() const {
  std::lock_guard lock(lock_);
  return ended_;
}

}  // namespace trov
