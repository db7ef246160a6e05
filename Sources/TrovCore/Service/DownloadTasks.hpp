#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace trov {

// The background threads of one client's downloads. Each download's work
// runs on a thread of its own until it has reported its outcome; the owner
// going away stops every download still running and waits for its thread,
// so no work outlives what it uses. Safe from any thread, the downloads'
// own threads included (a download may start another: the HTTPS repeat
// after a node failed).
class DownloadTasks {
 public:
  DownloadTasks() = default;
  DownloadTasks(const DownloadTasks&) = delete;
  DownloadTasks& operator=(const DownloadTasks&) = delete;
  ~DownloadTasks();

  // A new task identifier, never given out before by this owner.
  std::int64_t newTaskID() { return nextID_.fetch_add(1) + 1; }

  // Runs `work` with `stop`'s token on a new thread. Once the owner is going
  // away, the work still runs, with its stop already requested, so that it
  // reports its end like any stopped download.
  void start(std::stop_source stop, std::function<void(std::stop_token)> work);

 private:
  struct Task {
    std::thread thread;
    std::stop_source stop;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::atomic<std::int64_t> nextID_{0};
  std::mutex lock_;  // guards tasks_ and closing_
  std::list<Task> tasks_;
  bool closing_ = false;
};

}  // namespace trov
