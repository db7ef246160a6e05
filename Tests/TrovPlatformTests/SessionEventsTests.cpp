#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Platform/SessionEvents.hpp"
#include "Support/PrivateSessionBus.hpp"

using namespace trov;

namespace {

// logind's part that the application listens to, on the test's own system
// bus: it owns org.freedesktop.login1, answers the idle hints and sends
// the sleep and shut-down signals when told.
class LogindStandIn {
 public:
  LogindStandIn(const std::string& address, bool idle, std::uint64_t idleSinceMicros)
      : idle_(idle), since_(idleSinceMicros) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    // The chain stops at the first failure and leaves started_ false, which the test asserts on.
    // The name is requested last, so whoever sees it owned finds the object already in place.
    started_ = sd_bus_start(bus_) >= 0 &&
               sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", vtable, this) >= 0 &&
               sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        // An sd_bus connection must not be used by two threads at once, so this loop and emit()
        // share the mutex. It is released on each round, and the wait is capped at 20,000
        // microseconds, so that emit() gets its turn.
        std::lock_guard lock(mutex_);
        if (sd_bus_process(bus_, nullptr) == 0) sd_bus_wait(bus_, 20'000);
      }
    });
  }
  ~LogindStandIn() {
    stop_ = true;
    // The thread must have ended before the connection it uses is closed; it notices stop_ after
    // at most one short wait.
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool started() const { return started_; }

  void emit(const char* member, bool value) {
    std::lock_guard lock(mutex_);
    // The "b" type is read from the variable arguments as an int, hence the cast.
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", member,
                       "b", static_cast<int>(value));
    // Sends the signal now instead of leaving it queued until the loop next processes the bus.
    sd_bus_flush(bus_);
  }

 private:
  static int idleHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                      void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "b",
                                 static_cast<int>(static_cast<LogindStandIn*>(self)->idle_));
  }
  static int idleSince(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                       void* self, sd_bus_error*) {
    return sd_bus_message_append(reply, "t", static_cast<LogindStandIn*>(self)->since_);
  }
  static const sd_bus_vtable vtable[];

  bool idle_;
  std::uint64_t since_;
  sd_bus* bus_ = nullptr;
  bool started_ = false;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The getters receive the object given to sd_bus_add_object_vtable, since the offsets here are 0.
const sd_bus_vtable LogindStandIn::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("IdleHint", "b", LogindStandIn::idleHint, 0, 0),
    SD_BUS_PROPERTY("IdleSinceHint", "t", LogindStandIn::idleSince, 0, 0),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
    SD_BUS_VTABLE_END};

// Points the process's system bus somewhere for a scope.
class SystemBusAt {
 public:
  explicit SystemBusAt(const std::string& address) {
    // The old value is copied, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAt() {
    if (saved_)
      setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_->c_str(), 1);
    else
      unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }

 private:
  // Empty when the variable was not set, so that the destructor unsets it instead of leaving an
  // empty value.
  std::optional<std::string> saved_;
};

// Wall-clock time in microseconds since the epoch, the form in which IdleSinceHint is given.
std::uint64_t microsAgo(std::chrono::seconds ago) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        (std::chrono::system_clock::now() - ago).time_since_epoch())
                                        .count());
}

}  // namespace

TEST(SessionEvents, LogindsNoticesAndIdleHintReachTheMainQueue) {
  if (const auto why = test::PrivateSessionBus::missing()) GTEST_SKIP() << *why;
  test::PrivateSessionBus bus(test::PrivateSessionBus::Kind::system);
  ASSERT_FALSE(bus.address().empty());
  LogindStandIn logind(bus.address(), true, microsAgo(std::chrono::seconds(700)));
  ASSERT_TRUE(logind.started());
  // Declared after the bus, so the variable is restored before the bus goes away.
  SystemBusAt pointed(bus.address());

  ManualClock clock;
  ManualMainQueue queue(clock);
  std::vector<std::string> heard;
  std::vector<std::string> logged;
  auto events = watchLogind(
      queue,
      {.sleep = [&](bool on) { heard.push_back(on ? "sleep" : "wake"); },
       .shutdown = [&](bool on) { heard.push_back(on ? "shutdown" : "shutdown called off"); }},
      [&](const std::string& line) { logged.push_back(line); });
  ASSERT_TRUE(events);
  EXPECT_TRUE(logged.empty());
  const auto idle = events->idleSeconds();
  ASSERT_TRUE(idle);
  EXPECT_GE(*idle, 699.0);
  EXPECT_LT(*idle, 800.0);

  logind.emit("PrepareForSleep", true);
  logind.emit("PrepareForSleep", false);
  logind.emit("PrepareForShutdown", true);
  // The notices arrive through the queue, so it has to be run until all three are heard.
  ASSERT_TRUE(queue.runUntil([&] { return heard.size() == 3; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"sleep", "wake", "shutdown"}));
}

TEST(SessionEvents, WithoutASystemBusThereAreNoNoticesAndOneLine) {
  test::TempDir dir;
  // The folder is new and empty, so no socket exists at this path and connecting fails.
  SystemBusAt pointed("unix:path=" + (dir / "nobody-listens").string());
  ManualClock clock;
  ManualMainQueue queue(clock);
  std::vector<std::string> logged;
  auto events = watchLogind(queue, {}, [&](const std::string& line) { logged.push_back(line); });
  EXPECT_FALSE(events);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("No system bus (")) << logged[0];
}
