#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace trov::service {

// A few threads that check finished uploads, so one large file does not
// hold up the small ones behind it. Knows which uploads are queued or being
// checked, so a status request can wait a moment for one to end.
class CheckPool {
 public:
  CheckPool(int threads, std::function<void(const std::string&)> check);
  // Ends after the checks under way; queued ones are left (the service
  // finds them again when it starts).
  ~CheckPool();
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  void submit(const std::string& uploadId);
  // Waits up to `timeout` until the upload is neither queued nor being
  // checked.
  void waitFor(const std::string& uploadId, std::chrono::milliseconds timeout) const;
  // Waits until nothing is queued or being checked.
  void waitIdle() const;

 private:
  void work();

  std::function<void(const std::string&)> check_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<std::string> queue_;
  std::multiset<std::string> pending_;  // queued or being checked
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace trov::service
