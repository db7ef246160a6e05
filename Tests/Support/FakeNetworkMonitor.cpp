/*
 * Simulates a network whose status a test sets. The network and its monitors share one `State`,
 * which holds the status and the handlers of running monitors, and which lives on in the monitors
 * if the network goes first. Handlers are called outside its lock.
 */
#include "Support/FakeNetworkMonitor.hpp"

#include <algorithm>

namespace trov::test {

class FakeNetworkMonitor final : public NetworkMonitor {
 public:
  explicit FakeNetworkMonitor(std::shared_ptr<FakeNetwork::State> state)
      : state_(std::move(state)) {}
  ~FakeNetworkMonitor() override { cancel(); }

  void start(Handler handler) override {
    PathStatus now;
    {
      std::lock_guard lock(state_->mutex);
      // A monitor starts once; `handler_` stays set after cancel, so a later start does nothing.
      if (handler_) return;
      handler_ = std::make_shared<Handler>(std::move(handler));
      state_->running.push_back(handler_);
      ++state_->started;
      now = state_->status;
    }
    (*handler_)(now);
  }

  void cancel() override {
    std::lock_guard lock(state_->mutex);
    auto& running = state_->running;
    // Finds nothing when never started or already cancelled, so the destructor can repeat it.
    running.erase(std::remove(running.begin(), running.end(), handler_), running.end());
  }

 private:
  std::shared_ptr<FakeNetwork::State> state_;
  std::shared_ptr<Handler> handler_;
};

void FakeNetwork::set(PathStatus status) {
  std::vector<std::shared_ptr<NetworkMonitor::Handler>> handlers;
  {
    std::lock_guard lock(state_->mutex);
    state_->status = status;
    handlers = state_->running;
  }
  // The copied pointers keep each handler alive even if it cancels its own monitor during the
  // call.
  for (auto& handler : handlers) (*handler)(status);
}

PathStatus FakeNetwork::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

std::function<std::unique_ptr<NetworkMonitor>()> FakeNetwork::factory() {
  return [state = state_] { return std::make_unique<FakeNetworkMonitor>(state); };
}

int FakeNetwork::monitorsStarted() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

int FakeNetwork::monitorsRunning() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(state_->running.size());
}

}  // namespace trov::test
