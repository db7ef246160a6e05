#include "Platform/FileProvider/ProviderTasks.hpp"

#include <algorithm>
#include <utility>

#include "Platform/Problems.hpp"

namespace trov {

void ProviderTasks::reap(std::list<Task>& ended) {
  for (Task& task : ended) {
    // A task that ends the owner from its own thread cannot wait for itself.
    if (task.thread.get_id() == std::this_thread::get_id())
      task.thread.detach();
    else if (task.thread.joinable())
      task.thread.join();
  }
}

std::stop_source ProviderTasks::start(std::function<void(std::stop_token)> work,
                                      std::stop_source stop) {
  std::list<Task> ended;
  {
    std::lock_guard lock(shared_->mutex);
    // Threads that have finished are joined as new ones start, so the list
    // stays as long as the work in flight.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (*it->done) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    if (closing_) stop.request_stop();
    auto done = std::make_shared<bool>(false);
    std::thread thread([shared = shared_, done, work = std::move(work), token = stop.get_token()] {
      guardThread("A file-provider task", [&] { work(token); });
      std::lock_guard lock(shared->mutex);
      *done = true;
      shared->ended.notify_all();
    });
    tasks_.push_back({std::move(thread), stop, std::move(done)});
  }
  reap(ended);
  return stop;
}

void ProviderTasks::waitUntilIdle() {
  std::unique_lock lock(shared_->mutex);
  shared_->ended.wait(lock, [&] {
    return std::all_of(tasks_.begin(), tasks_.end(), [&](const Task& t) {
      return *t.done || t.thread.get_id() == std::this_thread::get_id();
    });
  });
}

std::size_t ProviderTasks::running() const {
  std::lock_guard lock(shared_->mutex);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !*t.done; }));
}

ProviderTasks::~ProviderTasks() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(shared_->mutex);
      closing_ = true;
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (Task& task : all) task.stop.request_stop();
    // A task may start another while it ends; the next round takes it.
    reap(all);
  }
}

}  // namespace trov
