#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

namespace trov {

// Blocking work run off the main queue, one thread a piece, owned by the
// object that started it: when the group goes, every piece is asked to stop
// and waited for, so no work outlives its owner. Used from one thread.
class WorkerGroup {
 public:
  WorkerGroup() = default;
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { stopAll(); }

  void spawn(std::function<void(std::stop_token)> work);
  // Asks every piece to stop and waits for each to end.
  void stopAll();
  // Pieces started and not yet ended.
  std::size_t running();

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  void reap();
  std::vector<Worker> workers_;
};

}  // namespace trov
