#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "Platform/MainQueue.hpp"
#include "Platform/Notifier.hpp"

namespace trov {

// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus), spoken over sd-bus on
// a thread of its own. Each post is one Notify with the "default" action, so
// that a click comes back as ActionInvoked and reaches onAnswer with the
// notification's own id and user info. The sound is the server's
// "message-new-instant", or the "suppress-sound" hint when none is wanted.
//
// No session bus, no server or a server that fails: the notification is
// dropped and nothing else happens. The bus is opened at the first post and
// again at the next post after it went away.
class DesktopNotifier final : public Notifier {
 public:
  struct Options {
    std::string appName = "Trov";
    // The name of the application's desktop entry without ".desktop", sent
    // as the "desktop-entry" hint; empty sends none.
    std::string desktopEntry{};
  };

  DesktopNotifier(MainQueue& queue, Options options);
  ~DesktopNotifier() override;
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void post(const UserNotification& notification) override;
  // The desktop asks nobody: always granted.
  void requestAuthorization(std::function<void(bool granted)> answer) override;

  // Called on the notifier's thread when a post is settled: the server's
  // number for it, or none when it was dropped. Set before the first post.
  std::function<void(const std::string& id, std::optional<std::uint32_t> shownAs)> onSettled;

 private:
  struct Bus;
  void run(std::stop_token stop);
  // From the notifier's thread: hands the click to onAnswer on the main queue.
  void answered(const NotificationAnswer& answer);

  MainQueue& queue_;
  Options options_;
  std::unique_ptr<Bus> bus_;
  // Posted work holds this weakly and does nothing once the notifier is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::jthread thread_;
};

}  // namespace trov
