#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/MainQueue.hpp"

namespace trov {

// What the machine's session manager says: it is about to sleep or has
// woken, it is about to shut down, and how long nobody has touched it.
class SessionEvents {
 public:
  struct Handlers {
    std::function<void(bool goingToSleep)> sleep;  // false: woke again
    std::function<void(bool goingDown)> shutdown;  // false: the shut-down was called off
  };
  virtual ~SessionEvents() = default;
  // Seconds since the last input; none when nobody can tell.
  virtual std::optional<double> idleSeconds() const = 0;
};

// logind on the system bus ($DBUS_SYSTEM_BUS_ADDRESS, else the standard
// socket): its PrepareForSleep and PrepareForShutdown signals reach the
// handlers on the main queue, and its idle hint gives idleSeconds(). A
// thread of its own listens. Without a system bus or logind there are no
// notices; `log` gets one line saying so.
std::unique_ptr<SessionEvents> watchLogind(MainQueue& queue, SessionEvents::Handlers handlers,
                                           std::function<void(const std::string&)> log);

// For tests: notices come when the test fires them; idleSeconds() answers
// `idle`.
class FakeSessionEvents final : public SessionEvents {
 public:
  explicit FakeSessionEvents(Handlers handlers) : handlers_(std::move(handlers)) {}
  std::optional<double> idleSeconds() const override { return idle; }
  void sleep(bool goingToSleep) {
    if (handlers_.sleep) handlers_.sleep(goingToSleep);
  }
  void shutdown(bool goingDown) {
    if (handlers_.shutdown) handlers_.shutdown(goingDown);
  }
  std::optional<double> idle;

 private:
  Handlers handlers_;
};

}  // namespace trov
