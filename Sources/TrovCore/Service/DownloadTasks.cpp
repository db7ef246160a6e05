#include "TrovCore/Service/DownloadTasks.hpp"

#include <utility>
#include <vector>

namespace trov {

void DownloadTasks::start(std::stop_source stop, std::function<void(std::stop_token)> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> ended;
  std::lock_guard lock(lock_);
  // Threads that have finished are joined as new ones start, so the list
  // stays as long as the downloads in flight.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done->load()) ended.splice(ended.end(), tasks_, it);
    it = next;
  }
  if (closing_) stop.request_stop();
  std::thread thread([work = std::move(work), token = stop.get_token(), done] {
    work(token);
    done->store(true);
  });
  tasks_.push_back({std::move(thread), std::move(stop), std::move(done)});
  for (Task& task : ended) task.thread.join();  // each has already returned
}

DownloadTasks::~DownloadTasks() {
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(lock_);
      closing_ = true;
      running.swap(tasks_);
    }
    if (running.empty()) return;
    for (Task& task : running) task.stop.request_stop();
    // A task may start another while it ends; the next round takes it.
    for (Task& task : running) task.thread.join();
  }
}

}  // namespace trov
