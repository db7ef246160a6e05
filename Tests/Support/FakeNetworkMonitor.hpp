#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/NetworkMonitor.hpp"

namespace trov::test {

// A network a test switches on and off. Monitors made from it tell their
// handlers the current status when they start and every change after, on
// the thread that calls set().
class FakeNetwork {
 public:
  void set(PathStatus status);
  PathStatus status() const;

  // A factory for the code under test; every monitor it makes follows this
  // network.
  std::function<std::unique_ptr<NetworkMonitor>()> factory();

  int monitorsStarted() const;
  int monitorsRunning() const;

 private:
  friend class FakeNetworkMonitor;
  struct State {
    mutable std::mutex mutex;
    PathStatus status = PathStatus::satisfied;
    std::vector<std::shared_ptr<NetworkMonitor::Handler>> running;
    int started = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace trov::test
