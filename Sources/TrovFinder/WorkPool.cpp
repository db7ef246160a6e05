/*
 * The workers share one queue under one mutex: submit appends and wakes one of them, and a worker
 * takes the front item and runs it with the lock released, so work may itself submit more. Closing
 * refuses new entries but leaves the queued ones to be run.
 */
#include "WorkPool.hpp"

namespace trov {

WorkPool::WorkPool(std::string name, int threads, std::function<void(const std::string&)> log)
    : name_(std::move(name)), log_(std::move(log)) {
  // A count of 0 or less still gives one worker, so accepted work has a thread to run it.
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() {
  shutDown();
}

bool WorkPool::submit(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  queue_.push_back(std::move(work));
  changed_.notify_one();
  return true;
}

void WorkPool::shutDown() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  for (auto& thread : threads_)
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  threads_.clear();
}

void WorkPool::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // Woken with nothing queued means closing_ is set.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // The thread's top frame.
    try {
      work();
    } catch (const std::exception& error) {
      if (log_) log_(name_ + " failed: " + error.what());
    } catch (...) {
      if (log_) log_(name_ + " failed");
    }
  }
}

}  // namespace trov
