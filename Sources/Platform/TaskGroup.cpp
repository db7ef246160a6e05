/*
 * Runs work on helper threads in two ways: TaskGroup starts a thread for each piece, WorkerPool
 * feeds queued jobs to standing workers. A TaskGroup thread sets its `done` flag last, and a later
 * start finds the flag and joins the thread. In the pool, submit queues a job and wakes a worker,
 * while tryRunHere borrows a worker's place for the caller; both count in running_, which
 * waitUntilIdle watches.
 */
#include "Platform/TaskGroup.hpp"

#include <pthread.h>

#include "Platform/Problems.hpp"

namespace trov {

void TaskGroup::start(std::function<void(std::stop_token)> work, std::stop_source stop) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> ended;
  std::lock_guard lock(lock_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // Taken before the splice, which moves the node, and `it` with it, into the other list.
    const auto next = std::next(it);
    // A piece that calls start from its own thread still has `done` false, so it is not picked
    // here and never joins itself.
    if (it->done->load()) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  if (closing_) stop.request_stop();
  std::thread thread([work = std::move(work), token = stop.get_token(), done] {
    guardThread("A helper thread", [&] { work(token); });
    done->store(true);
  });
  tasks_.push_back({std::move(thread), std::move(stop), std::move(done)});
  for (Task& task : ended) task.thread.join();  // each has already returned
}

TaskGroup::~TaskGroup() {
  stopAll();
}

void TaskGroup::stopAll() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(lock_);
      closing_ = true;
      // The tasks are taken out under the lock but joined without it: a piece that calls start
      // while it ends needs the lock, and would otherwise deadlock with this join.
      running.swap(tasks_);
    }
    if (running.empty()) return;
    for (Task& task : running) task.stop.request_stop();
    // A piece may start another while it ends; the next round takes it.
    for (Task& task : running) task.thread.join();
  }
}

WorkerPool::WorkerPool(int workers, const char* name) : name_(name) {
  grow(workers);
}

void WorkerPool::grow(int workers) {
  while (static_cast<int>(workers_.size()) < workers) {
    // workers_ is not guarded by mutex_, so calls of grow must not overlap.
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    std::lock_guard lock(mutex_);
    ++places_;
  }
}

WorkerPool::~WorkerPool() {
  // Every worker is asked to stop before the first is joined, so they wind down side by side;
  // clear() then joins them.
  for (auto& worker : workers_) worker.request_stop();
  ready_.notify_all();
  workers_.clear();
}

void WorkerPool::submit(const void* owner, Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(owner, std::move(job));
  }
  ready_.notify_one();
}

bool WorkerPool::tryRunHere(const Job& job) {
  {
    std::lock_guard lock(mutex_);
    // Queued jobs go first. With 4 places, 3 running and an empty queue, the caller becomes the
    // fourth; a further caller gets false.
    if (!queue_.empty() || running_ >= places_) return false;
    ++running_;
  }
  struct Release {
    WorkerPool& pool;
    ~Release() {
      bool waiting;
      {
        std::lock_guard lock(pool.mutex_);
        --pool.running_;
        waiting = !pool.queue_.empty();
      }
      // A job handed over meanwhile may wait for this place.
      if (waiting) pool.ready_.notify_one();
      pool.idle_.notify_all();
    }
  } release{*this};
  guardThread("A pool job", job);
  return true;
}

std::size_t WorkerPool::withdraw(const void* owner) {
  std::lock_guard lock(mutex_);
  return std::erase_if(queue_, [&](const auto& entry) { return entry.first == owner; });
}

std::size_t WorkerPool::waiting() {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void WorkerPool::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::work(std::stop_token stop) {
  if (name_) ::pthread_setname_np(::pthread_self(), name_);
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      // A free worker is not enough: callers of tryRunHere may hold its place, so running_ is
      // tested too.
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty() && running_ < places_; })) return;
      job = std::move(queue_.front().second);
      queue_.pop_front();
      ++running_;
    }
    guardThread("A pool job", job);
    job = nullptr;  // what it holds goes before the pool counts it as ended
    // This worker takes the next job itself: none other needs waking.
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }
}

}  // namespace trov
