#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace trov {

// The background work of one provider object: each task runs on a thread
// of its own and reports through the callbacks it was given. The owner
// going away stops every task still running and waits for it, so no work
// outlives what it uses. Safe from any thread, the tasks' own included.
class ProviderTasks {
 public:
  ProviderTasks() = default;
  ProviderTasks(const ProviderTasks&) = delete;
  ProviderTasks& operator=(const ProviderTasks&) = delete;
  ~ProviderTasks();

  // Runs `work` on a new thread with `stop`'s token; the returned source
  // (that one) stops it and only it. A caller that must be able to stop the
  // work before it starts makes the source first.
  std::stop_source start(std::function<void(std::stop_token)> work, std::stop_source stop = {});

  // Waits until no task is running.
  void waitUntilIdle();
  std::size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::stop_source stop;
    std::shared_ptr<bool> done;  // guarded by the shared mutex
  };
  // Outlives the owner, for a task that ends the owner from its own thread.
  struct Shared {
    std::mutex mutex;  // guards tasks, closing and every task's done flag
    std::condition_variable ended;
  };

  static void reap(std::list<Task>& ended);

  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::list<Task> tasks_;
  bool closing_ = false;
};

}  // namespace trov
