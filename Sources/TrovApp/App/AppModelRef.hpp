#pragma once

#include <memory>
#include <utility>

namespace trov {

class AppModel;

// How tasks, timers and the model's parts hold the model: weakly. get()
// gives the model while it lives and null once it is gone; use it on the
// main queue only, where the model also ends.
class AppModelRef {
 public:
  AppModelRef() = default;
  explicit AppModelRef(std::weak_ptr<AppModel* const> model) : model_(std::move(model)) {}
  AppModel* get() const {
    const auto held = model_.lock();
    return held ? *held : nullptr;
  }

 private:
  std::weak_ptr<AppModel* const> model_;
};

}  // namespace trov
