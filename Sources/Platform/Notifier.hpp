#pragma once

#include <functional>
#include <map>
#include <string>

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

// The person clicked a notification: its id and user info, as posted.
struct NotificationAnswer {
  std::string id;
  std::map<std::string, std::string> userInfo{};
  bool operator==(const NotificationAnswer&) const = default;
};

// The desktop's notifications.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows the notification at once; one that cannot be shown is dropped.
  virtual void post(const UserNotification& notification) = 0;
  // Asks once whether notifications may be shown; the answer comes on the
  // main queue.
  virtual void requestAuthorization(std::function<void(bool granted)> answer) = 0;

  // Called on the main queue when the person answers a notification posted
  // here. Set it before the first post.
  std::function<void(const NotificationAnswer&)> onAnswer;
};

}  // namespace trov
