#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace trov {

// Helper threads that each run one piece of work with a stop source of its
// own. Threads that have ended are joined as new ones start, so the group
// stays as large as the work in flight; the group going away stops every
// piece still running and waits for it. Safe from any thread, the group's
// own threads included (a piece may start another).
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs `work` on a new thread with `stop`'s token. Once the group is
  // going away the work still runs, with its stop already requested, so it
  // ends like any stopped work.
  void start(std::function<void(std::stop_token)> work, std::stop_source stop = {});
  // Stops every piece still running and waits for it, as the group going
  // away does; work started afterwards starts stopped.
  void stopAll();

 private:
  struct Task {
    std::thread thread;
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex lock_;  // guards tasks_ and closing_
  std::list<Task> tasks_;
  bool closing_ = false;
};

// A fixed set of worker threads taking jobs in the order they were handed
// over, at most as many at once as there are workers. Jobs carry an owner so
// that the ones no worker has started can be taken back. Going away lets
// running jobs end and drops queued ones.
class WorkerPool {
 public:
  using Job = std::function<void()>;

  // `name` (at most 15 characters) names the workers' threads, as profilers
  // and the kernel's scheduler traces show them.
  explicit WorkerPool(int workers, const char* name = nullptr);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

  // Adds workers until there are `workers`.
  void grow(int workers);
  void submit(const void* owner, Job job);
  // Runs `job` on the calling thread, in the place of a worker, when one is
  // free and no job waits; returns false, running nothing, otherwise. It
  // saves the hand-over to a worker and back for a short job whose caller
  // would only wait for it.
  bool tryRunHere(const Job& job);
  // Takes back the jobs of `owner` that no worker has started; returns how
  // many.
  std::size_t withdraw(const void* owner);
  // Waits until every job handed over so far has ended.
  void waitUntilIdle();
  // How many jobs wait for a worker.
  std::size_t waiting();

 private:
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::condition_variable_any idle_;
  std::deque<std::pair<const void*, Job>> queue_;
  int places_ = 0;   // how many jobs may run at once: one per worker
  int running_ = 0;  // on the workers and on callers of tryRunHere
  std::vector<std::jthread> workers_;
  const char* const name_;
};

}  // namespace trov
