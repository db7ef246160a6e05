#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "Platform/Notifier.hpp"

namespace trov {

// Keeps what was posted; answers authorization with `authorized`; answer()
// plays the person clicking one of them.
class FakeNotifier final : public Notifier {
 public:
  void post(const UserNotification& notification) override { posted.push_back(notification); }
  void requestAuthorization(std::function<void(bool)> answer) override {
    ++authorizationRequests;
    if (answer) answer(authorized);
  }
  void answer(std::size_t index) {
    if (onAnswer) onAnswer({posted.at(index).id, posted.at(index).userInfo});
  }

  std::vector<UserNotification> posted;
  bool authorized = true;
  int authorizationRequests = 0;
};

}  // namespace trov
