#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trov {

// A fixed number of threads that run submitted work in order of arrival.
// Each thread's top frame catches what the work throws and logs it, so no
// exception ends the host. Destruction runs what is queued and joins.
// Safe from any thread.
class WorkPool {
 public:
  WorkPool(std::string name, int threads, std::function<void(const std::string&)> log);
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Queues `work`; false once the pool is shutting down.
  bool submit(std::function<void()> work);
  // Runs what is queued, then ends and joins the threads.
  void shutDown();

 private:
  void run();

  const std::string name_;
  const std::function<void(const std::string&)> log_;
  std::mutex mutex_;  // guards queue_ and closing_
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace trov
