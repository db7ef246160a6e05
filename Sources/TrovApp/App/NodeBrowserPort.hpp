#pragma once

#include <functional>
#include <string>

namespace trov {

// The office-network node browser as the model uses it: it feeds the node
// router it was made with, and reports through two callbacks that the model
// sets before start(). Both may be called on the browser's own thread.
class NodeBrowserPort {
 public:
  virtual ~NodeBrowserPort() = default;
  virtual void start() = 0;

  std::function<void(const std::string& line)> log;
  // True when browsing is ready, false when the system refuses local-network
  // access; repeats are allowed.
  std::function<void(bool allowed)> onAllowed;
  // Browsing cannot start (no discovery service on this computer, say).
  std::function<void(const std::string& why)> onCannotLook;
};

// Never browses; a test calls log and onAllowed as the browser would.
class FakeNodeBrowser final : public NodeBrowserPort {
 public:
  void start() override { ++started; }
  int started = 0;
};

}  // namespace trov
