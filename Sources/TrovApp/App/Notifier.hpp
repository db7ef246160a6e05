#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace trov {

// One notification for the person.
struct UserNotification {
  std::string id;  // the caller's prefix ("finished-", "unsent-", …) and a fresh UUID
  std::string title;
  std::string body;
  std::map<std::string, std::string> userInfo{};
  bool sound = true;  // the default sound, or none
  bool operator==(const UserNotification&) const = default;
};

// The desktop's notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void post(const UserNotification& notification) = 0;
  // Asks once whether notifications may be shown; the answer comes on the
  // main queue.
  virtual void requestAuthorization(std::function<void(bool granted)> answer) = 0;
};

// Keeps what was posted; answers authorization with `authorized`.
class FakeNotifier final : public Notifier {
 public:
  void post(const UserNotification& notification) override { posted.push_back(notification); }
  void requestAuthorization(std::function<void(bool)> answer) override {
    ++authorizationRequests;
    if (answer) answer(authorized);
  }

  std::vector<UserNotification> posted;
  bool authorized = true;
  int authorizationRequests = 0;
};

}  // namespace trov
