#include "Platform/TaskGroup.hpp"

#include <algorithm>

namespace trov {

void TaskGroup::reap(std::list<Task>& ended) {
  for (Task& task : ended) {
    // A piece that ends the group's owner from its own thread cannot wait
    // for itself.
    if (task.thread.get_id() == std::this_thread::get_id())
      task.thread.detach();
    else if (task.thread.joinable())
      task.thread.join();
  }
}

std::stop_source TaskGroup::start(std::function<void(std::stop_token)> work,
                                  std::stop_source stop) {
  std::list<Task> ended;
  {
    std::lock_guard lock(shared_->mutex);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      const auto next = std::next(it);
      if (*it->done) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    if (closing_) stop.request_stop();
    auto done = std::make_shared<bool>(false);
    std::thread thread([shared = shared_, done, work = std::move(work), token = stop.get_token()] {
      work(token);
      std::lock_guard lock(shared->mutex);
      *done = true;
      shared->ended.notify_all();
    });
    tasks_.push_back({std::move(thread), stop, std::move(done)});
  }
  reap(ended);  // each has already returned
  return stop;
}

void TaskGroup::waitUntilIdle() {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] {
    return std::all_of(tasks_.begin(), tasks_.end(), [&](const Task& t) {
      return *t.done || t.thread.get_id() == std::this_thread::get_id();
    });
  });
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !*t.done; }));
}

void TaskGroup::stopAll() {
  stopEvery(false);
}

TaskGroup::~TaskGroup() {
  stopEvery(true);
}

void TaskGroup::stopEvery(bool closing) {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(shared_->mutex);
      closing_ = closing_ || closing;
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (Task& task : all) task.stop.request_stop();
    // A piece may start another while it ends; the next round takes it.
    reap(all);
  }
}

WorkerPool::WorkerPool(int workers) {
  grow(workers);
}

void WorkerPool::grow(int workers) {
  while (static_cast<int>(workers_.size()) < workers) {
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
  }
}

WorkerPool::~WorkerPool() {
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

std::size_t WorkerPool::withdraw(const void* owner) {
  std::lock_guard lock(mutex_);
  return std::erase_if(queue_, [&](const auto& entry) { return entry.first == owner; });
}

void WorkerPool::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void WorkerPool::work(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (!ready_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = std::move(queue_.front().second);
      queue_.pop_front();
      ++running_;
    }
    job();
    job = nullptr;  // what it holds goes before the pool counts it as ended
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }
}

}  // namespace trov
