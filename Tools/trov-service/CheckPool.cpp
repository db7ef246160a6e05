/*
 * Runs upload checks on a fixed set of threads that share one queue. submit() enters an id in both
 * queue_ and pending_; a worker takes it off the queue at once but out of pending_ only after its
 * check ends, so the waiting calls cover both stages. One mutex guards this state, and one
 * condition variable wakes workers and waiters alike.
 */
#include "CheckPool.hpp"

#include "Platform/Problems.hpp"

namespace trov::service {

CheckPool::CheckPool(int threads, std::function<void(const std::string&)> check)
    : check_(std::move(check)) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { work(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (auto& t : threads_) t.join();
}

void CheckPool::submit(const std::string& uploadId) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(uploadId);
    pending_.insert(uploadId);
  }
  changed_.notify_all();
}

void CheckPool::waitFor(const std::string& uploadId, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stopping_ || !pending_.contains(uploadId); });
}

void CheckPool::waitIdle() const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopping_ || pending_.empty(); });
}

void CheckPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string id = std::move(queue_.front());
    queue_.pop_front();
    // Released during the check, so other workers and submit() can go on.
    lock.unlock();
    // The check records its own failures; what still escapes it ends only
    // this check.
    guardThread("A check of an upload", [&] { check_(id); });
    lock.lock();
    // Erases one entry, not every equal one: an id submitted twice stays pending until its second
    // check ends.
    pending_.erase(pending_.find(id));
    changed_.notify_all();
  }
}

}  // namespace trov::service
