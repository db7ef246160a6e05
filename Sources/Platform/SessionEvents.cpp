/*
 * Listens to logind over the system bus, passes sleep and shut-down signals to handlers on the
 * main queue, and works out how long the session has been idle. The constructor subscribes and
 * reads the idle hint once, then a thread takes over the bus connection and reads the hint again
 * about every 30 seconds. The idle fields are shared between that thread and callers of
 * idleSeconds(), under a mutex. An eventfd wakes the thread when it has to end.
 */
#include "Platform/SessionEvents.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "Platform/Problems.hpp"

namespace trov {

namespace {

constexpr const char* logind = "org.freedesktop.login1";
constexpr const char* logindPath = "/org/freedesktop/login1";
constexpr const char* manager = "org.freedesktop.login1.Manager";
// How often the idle hint is read again.
constexpr std::uint64_t idleRefreshMicros = 30'000'000;

// Wall-clock time, because logind gives IdleSinceHint on that clock; a steady clock could not be
// compared with it.
std::uint64_t realtimeMicros() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Owns the bus connection it is given. Once the thread runs, the connection is used by that thread
// alone until the destructor has joined it.
class LogindSessionEvents final : public SessionEvents {
 public:
  LogindSessionEvents(sd_bus* bus, MainQueue& queue, Handlers handlers)
      : bus_(bus), queue_(queue), handlers_(std::move(handlers)) {
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    sd_bus_match_signal(bus_, nullptr, logind, logindPath, manager, "PrepareForSleep",
                        &LogindSessionEvents::onSignal, this);
    sd_bus_match_signal(bus_, nullptr, logind, logindPath, manager, "PrepareForShutdown",
                        &LogindSessionEvents::onSignal, this);
    // Read before the thread starts, so the connection still has one user and answers() has a
    // result as soon as the constructor returns.
    readIdle();
    thread_ = std::thread([this] { guardThread("The session watch", [this] { run(); }); });
  }

  ~LogindSessionEvents() override {
    const std::uint64_t one = 1;
    // Makes stop_ readable, which ends the poll in run(). The join has to come before the closing
    // calls, as the thread uses both the descriptor and the bus until it returns.
    [[maybe_unused]] auto written = write(stop_, &one, sizeof one);
    thread_.join();
    close(stop_);
    sd_bus_flush_close_unref(bus_);
  }

  std::optional<double> idleSeconds() const override {
    std::lock_guard lock(mutex_);
    if (!idleKnown_) return std::nullopt;
    if (!idle_) return 0.0;
    const std::uint64_t now = realtimeMicros();
    // The idle time keeps growing between two reads of the hint: with idleSince_ at 940,000,000
    // and now at 1,000,000,000 this gives 60.0. If the clock was set back behind idleSince_, the
    // unsigned subtraction would wrap to a huge number, so 0 is returned instead.
    return now > idleSince_ ? static_cast<double>(now - idleSince_) / 1e6 : 0.0;
  }

  bool answers() const {
    std::lock_guard lock(mutex_);
    return idleKnown_;
  }

 private:
  static int onSignal(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* events = static_cast<LogindSessionEvents*>(self);
    int value = 0;
    if (sd_bus_message_read(message, "b", &value) < 0) return 0;
    const bool sleeping = std::strcmp(sd_bus_message_get_member(message), "PrepareForSleep") == 0;
    // The handler is copied into the posted task, so the task does not touch this object, which
    // may be gone when the main queue gets to it.
    auto handler = sleeping ? events->handlers_.sleep : events->handlers_.shutdown;
    if (handler) events->queue_.post([handler, on = value != 0] { handler(on); });
    return 0;
  }

  void readIdle() {
    int hint = 0;
    std::uint64_t since = 0;
    // Both properties must be read for the answer to count. The bus calls are made before the
    // mutex is taken, so a slow reply does not hold up idleSeconds().
    const bool read = sd_bus_get_property_trivial(bus_, logind, logindPath, manager, "IdleHint",
                                                  nullptr, 'b', &hint) >= 0 &&
                      sd_bus_get_property_trivial(bus_, logind, logindPath, manager,
                                                  "IdleSinceHint", nullptr, 't', &since) >= 0;
    std::lock_guard lock(mutex_);
    idleKnown_ = read;
    idle_ = read && hint;
    idleSince_ = since;
    lastRead_ = realtimeMicros();
  }

  void run() {
    for (;;) {
      const int processed = sd_bus_process(bus_, nullptr);
      if (processed < 0) return;  // the bus went away: no more notices
      // One call handles at most one message, so it is repeated until nothing is left before the
      // thread sleeps.
      if (processed > 0) continue;
      std::uint64_t timeout = 0;
      int wait = static_cast<int>(idleRefreshMicros / 1000);
      if (sd_bus_get_timeout(bus_, &timeout) > 0 && timeout != UINT64_MAX) {
        const std::uint64_t now =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
        // sd-bus gives an absolute monotonic time in microseconds, while poll() wants milliseconds
        // from now: a timeout 5,000,000 ahead gives 5000, below the usual 30,000. One already past
        // gives 0, so poll() returns at once.
        wait = std::min<int>(wait, timeout > now ? static_cast<int>((timeout - now) / 1000) : 0);
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), 0},
                       {stop_, POLLIN, 0}};
      if (poll(fds, 2, wait) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      bool stale = false;
      {
        std::lock_guard lock(mutex_);
        // Bus traffic can wake the loop early, so the age is measured rather than assumed.
        stale = realtimeMicros() - lastRead_ >= idleRefreshMicros;
      }
      if (stale) readIdle();
    }
  }

  sd_bus* bus_;
  MainQueue& queue_;
  Handlers handlers_;
  int stop_ = -1;
  mutable std::mutex mutex_;
  bool idleKnown_ = false;
  bool idle_ = false;
  std::uint64_t idleSince_ = 0;
  std::uint64_t lastRead_ = 0;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SessionEvents> watchLogind(MainQueue& queue, SessionEvents::Handlers handlers,
                                           std::function<void(const std::string&)> log) {
  sd_bus* bus = nullptr;
  const int opened = sd_bus_open_system(&bus);
  if (opened < 0) {
    if (log)
      log(std::string("No system bus (") + std::strerror(-opened) +
          "); sleep, wake and shut-down notices will not reach Trov");
    return nullptr;
  }
  auto events = std::make_unique<LogindSessionEvents>(bus, queue, std::move(handlers));
  // The object is returned even when the first read failed, since a later one may succeed.
  if (!events->answers() && log)
    log("logind does not answer on the system bus; sleep, wake and shut-down notices may not "
        "reach Trov");
  return events;
}

}  // namespace trov
