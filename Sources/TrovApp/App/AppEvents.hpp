#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "Platform/Published.hpp"

namespace trov {

// What happens to the application as a whole, told by the shell (the Qt
// event loop, the session's sleep and wake signals) and heard by the model.
// Main queue only.
class AppEvents {
 public:
  enum class Kind { willTerminate, didBecomeActive, didWake };

  [[nodiscard]] Subscription observe(Kind kind, std::function<void()> observer);
  void fire(Kind kind);

 private:
  struct State {
    std::map<std::uint64_t, std::pair<Kind, std::function<void()>>> observers;
    std::uint64_t nextId = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace trov
