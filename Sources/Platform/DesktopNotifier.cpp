/*
 * Shows notifications over sd-bus from one thread that owns the connection. A post joins a locked
 * list and wakes the thread through an eventfd; the thread sends it, and the reply, matched by the
 * call's cookie, gives the server's number for it. A later click is looked up by that number and
 * handed to the main queue. The sd-bus callbacks run inside calls made by that thread, so the maps
 * they share need no lock.
 */
#include "Platform/DesktopNotifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "Platform/Problems.hpp"

namespace trov {

namespace {

constexpr const char* serverName = "org.freedesktop.Notifications";
constexpr const char* serverPath = "/org/freedesktop/Notifications";
constexpr const char* serverInterface = "org.freedesktop.Notifications";
constexpr std::uint64_t callTimeoutUsec = 5'000'000;
// Clicks are answered only for this many of the newest notifications shown.
constexpr std::size_t shownKept = 256;

// For a server that reads the body as markup.
std::string escapedMarkup(const std::string& text) {
  // Works in one pass, so the ampersands it adds are not escaped again: "a<b & c" becomes "a&lt;b
  // &amp; c".
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The deadline from sd_bus_get_timeout is an absolute time on this same clock, in microseconds, so
// the two can be subtracted.
std::uint64_t monotonicUsec() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

}  // namespace

// Everything the notifier's thread works with. `pending` is the only part
// the main queue touches, under `lock`; the rest belongs to the thread.
struct DesktopNotifier::Bus {
  std::mutex lock;
  std::vector<UserNotification> pending;
  int wake = -1;  // eventfd: work is pending, or the thread is to stop

  sd_bus* bus = nullptr;
  bool markup = false;  // the server reads the body as markup
  bool actions = true;  // the server offers actions (assumed until it says)
  std::map<std::uint64_t, UserNotification> inFlight;  // by the Notify call's cookie
  std::map<std::uint32_t, NotificationAnswer> shown;   // by the server's number
  // The numbers in `shown`, oldest first. Both must change together, or the trimming in `notified`
  // would drop the wrong entries.
  std::deque<std::uint32_t> shownOrder;

  DesktopNotifier* owner = nullptr;

  ~Bus() {
    close();
    if (wake >= 0) ::close(wake);
  }

  void settle(const std::string& id, std::optional<std::uint32_t> shownAs) {
    if (owner->onSettled) owner->onSettled(id, shownAs);
  }

  // Ends the connection and settles every unanswered call as dropped, since its reply can no
  // longer arrive. The numbers shown so far are forgotten with it. Does nothing when no bus is
  // open, so it can be called again.
  void close() {
    if (!bus) return;
    bus = sd_bus_flush_close_unref(bus);
    for (const auto& [cookie, notification] : inFlight) settle(notification.id, std::nullopt);
    inFlight.clear();
    shown.clear();
    shownOrder.clear();
  }

  // Called before each batch and returns at once when the bus is already open. `bus` is set before
  // the matches are added, so that close() can clean up after a failed one and the next batch
  // starts afresh.
  bool open() {
    if (bus) return true;
    sd_bus* opened = nullptr;
    if (sd_bus_open_user(&opened) < 0) return false;
    bus = opened;
    sd_bus_set_method_call_timeout(bus, callTimeoutUsec);
    if (sd_bus_match_signal(bus, nullptr, nullptr, serverPath, serverInterface, "ActionInvoked",
                            &Bus::actionInvoked, this) < 0 ||
        sd_bus_match_signal(bus, nullptr, nullptr, serverPath, serverInterface,
                            "NotificationClosed", &Bus::closed, this) < 0) {
      close();
      return false;
    }
    readCapabilities();
    return true;
  }

  // Waits for the answer, at most for the call timeout set in open(). When the call fails, both
  // flags keep the values they had. The names and their array belong to the caller, hence the free
  // of each.
  void readCapabilities() {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    char** names = nullptr;
    if (sd_bus_call_method(bus, serverName, serverPath, serverInterface, "GetCapabilities", &error,
                           &reply, "") >= 0 &&
        sd_bus_message_read_strv(reply, &names) >= 0 && names) {
      markup = false;
      actions = false;
      for (char** name = names; *name; ++name) {
        const std::string_view capability(*name);
        if (capability == "body-markup") markup = true;
        if (capability == "actions") actions = true;
        free(*name);
      }
      free(names);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
  }

  // One Notify call, answered later in `notified`.
  void send(const std::string& appName, const std::string& desktopEntry,
            const UserNotification& n) {
    sd_bus_message* call = nullptr;
    const std::string body = markup ? escapedMarkup(n.body) : n.body;
    // Each step runs only while `ok` holds, so the first failure skips the rest and the
    // notification is settled as dropped below. The 0 asks for a new notification instead of
    // replacing one, and the empty text names no icon.
    bool ok = sd_bus_message_new_method_call(bus, &call, serverName, serverPath, serverInterface,
                                             "Notify") >= 0 &&
              sd_bus_message_append(call, "susss", appName.c_str(), 0u, "", n.title.c_str(),
                                    body.c_str()) >= 0;
    // Actions go as pairs of key and label, so the count of 2 is one action; a server without
    // actions gets an empty array.
    ok = ok && (actions ? sd_bus_message_append(call, "as", 2, "default", "Open")
                        : sd_bus_message_append(call, "as", 0)) >= 0;
    ok = ok && sd_bus_message_open_container(call, 'a', "{sv}") >= 0;
    ok = ok &&
         (n.sound ? sd_bus_message_append(call, "{sv}", "sound-name", "s", "message-new-instant")
                  : sd_bus_message_append(call, "{sv}", "suppress-sound", "b", 1)) >= 0;
    if (ok && !desktopEntry.empty())
      ok = sd_bus_message_append(call, "{sv}", "desktop-entry", "s", desktopEntry.c_str()) >= 0;
    // An expiry of -1 leaves the time on screen to the server.
    ok = ok && sd_bus_message_close_container(call) >= 0 &&
         sd_bus_message_append(call, "i", -1) >= 0 &&
         sd_bus_call_async(bus, nullptr, call, &Bus::notified, this, callTimeoutUsec) >= 0;
    // The message gets its cookie when it is sent, so it is read only now. The reply is handled
    // later on this same thread, so the entry is in place before `notified` looks for it.
    std::uint64_t cookie = 0;
    if (ok && sd_bus_message_get_cookie(call, &cookie) >= 0)
      inFlight.emplace(cookie, n);
    else
      settle(n.id, std::nullopt);
    sd_bus_message_unref(call);
  }

  // Settles one Notify call. A call that timed out also arrives here, as an error reply made by
  // sd-bus, and is settled as dropped.
  static int notified(sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    std::uint64_t cookie = 0;
    if (sd_bus_message_get_reply_cookie(reply, &cookie) < 0) return 0;
    const auto it = self->inFlight.find(cookie);
    if (it == self->inFlight.end()) return 0;
    // Moved out first, because erasing the entry destroys it and the id is still needed below.
    const UserNotification n = std::move(it->second);
    self->inFlight.erase(it);
    std::uint32_t number = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "u", &number) < 0) {
      self->settle(n.id, std::nullopt);
      return 0;
    }
    // A number goes into the order only when it is new to the map, so none is listed twice. With
    // 256 kept, the 257th pushes out the oldest.
    if (self->shown.emplace(number, NotificationAnswer{n.id, n.userInfo}).second)
      self->shownOrder.push_back(number);
    while (self->shownOrder.size() > shownKept) {
      self->shown.erase(self->shownOrder.front());
      self->shownOrder.pop_front();
    }
    self->settle(n.id, number);
    return 0;
  }

  // The signal also comes for notifications of other programs; their numbers are not in `shown`
  // and are passed over. The entry stays after a click, until it is closed or pushed out.
  static int actionInvoked(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    std::uint32_t number = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(signal, "us", &number, &action) < 0 || !action) return 0;
    if (std::string_view(action) != "default") return 0;
    const auto it = self->shown.find(number);
    if (it == self->shown.end()) return 0;
    self->owner->answered(it->second);
    return 0;
  }

  static int closed(sd_bus_message* signal, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Bus*>(userdata);
    std::uint32_t number = 0;
    if (sd_bus_message_read(signal, "u", &number) < 0) return 0;
    if (self->shown.erase(number)) std::erase(self->shownOrder, number);
    return 0;
  }
};

// The thread starts last, since run() uses the owner, the eventfd and the options from its first
// round.
DesktopNotifier::DesktopNotifier(MainQueue& queue, Options options)
    : queue_(queue), options_(std::move(options)), bus_(std::make_unique<Bus>()) {
  bus_->owner = this;
  bus_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::jthread([this](std::stop_token stop) {
    guardThread("The notification listener", [&] { run(stop); });
  });
}

DesktopNotifier::~DesktopNotifier() {
  // The stop is requested before the write, so the woken thread sees it in its loop condition.
  // Without the write it could sit in a poll that has no timeout, and the join would wait with it.
  thread_.request_stop();
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(bus_->wake, &one, sizeof one);
  thread_.join();
}

void DesktopNotifier::post(const UserNotification& notification) {
  {
    // The notification is in the list before the eventfd is written, so the thread finds it on
    // waking. The caller never waits for the bus.
    std::lock_guard guard(bus_->lock);
    bus_->pending.push_back(notification);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(bus_->wake, &one, sizeof one);
}

void DesktopNotifier::requestAuthorization(std::function<void(bool granted)> answer) {
  if (!answer) return;
  queue_.post([answer = std::move(answer)] { answer(true); });
}

void DesktopNotifier::answered(const NotificationAnswer& answer) {
  // The answer is copied, as its entry in `shown` may be gone by the time the main queue runs
  // this.
  queue_.post([this, alive = std::weak_ptr<int>(alive_), answer] {
    if (alive.lock() && onAnswer) onAnswer(answer);
  });
}

// Each round sends what is pending, sleeps until the eventfd, the bus or a bus deadline needs it,
// then handles what arrived.
void DesktopNotifier::run(std::stop_token stop) {
  Bus& b = *bus_;
  while (!stop.stop_requested()) {
    std::vector<UserNotification> work;
    {
      // Taking the whole list at once keeps the lock short; holding it through open() could block
      // post() for seconds.
      std::lock_guard guard(b.lock);
      work.swap(b.pending);
    }
    if (!work.empty() && b.open()) {
      for (const auto& n : work) b.send(options_.appName, options_.desktopEntry, n);
    } else {
      for (const auto& n : work) b.settle(n.id, std::nullopt);
    }

    pollfd fds[2] = {{b.wake, POLLIN, 0}, {-1, 0, 0}};
    int timeout = -1;
    if (b.bus) {
      fds[1].fd = sd_bus_get_fd(b.bus);
      fds[1].events = static_cast<short>(sd_bus_get_events(b.bus));
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(b.bus, &until) >= 0 && until != UINT64_MAX) {
        const std::uint64_t now = monotonicUsec();
        // Rounded up to whole milliseconds: 1500 microseconds give (1500 + 999) / 1000 = 2.
        // Rounding down would wake the thread before the deadline and make it spin. The wait is
        // capped at a minute, after which the loop works it out again.
        timeout =
            until <= now
                ? 0
                : static_cast<int>(std::min<std::uint64_t>((until - now + 999) / 1000, 60'000));
      }
    }
    if (::poll(fds, b.bus ? 2 : 1, timeout) < 0 && errno != EINTR) break;
    std::uint64_t count = 0;
    // Sets the eventfd back to zero, or the next poll would return at once. The list is swapped
    // after this, so a post whose wake-up is consumed here is still found. With nothing to read,
    // the non-blocking read just fails.
    [[maybe_unused]] auto drained = ::read(b.wake, &count, sizeof count);
    while (b.bus) {
      // Each call handles at most one step; a positive result means there may be more, zero that
      // nothing is left.
      const int r = sd_bus_process(b.bus, nullptr);
      if (r < 0) b.close();  // the bus went away; the next post opens it again
      if (r <= 0) break;
    }
  }
  b.close();
}

}  // namespace trov
