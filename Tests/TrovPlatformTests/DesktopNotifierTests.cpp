// The notifier against a notification server of the test's own on a
// private session bus.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/DesktopNotifier.hpp"
#include "Support/PrivateSessionBus.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

// Points the process at another session bus for as long as the object lives, then puts the old
// setting back. The environment is shared by the whole process, so it must be in place before a
// notifier is made.
class ScopedBusAddress {
 public:
  explicit ScopedBusAddress(const std::string& address) {
    // The value is copied before setenv(), which may invalidate the pointer from getenv(). An
    // empty optional records that the variable was unset, so the destructor removes it instead of
    // leaving an empty one.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~ScopedBusAddress() {
    if (saved_)
      setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

 private:
  std::optional<std::string> saved_;
};

// org.freedesktop.Notifications as a desktop's server answers it: Notify
// gives each notification the next number; click() plays the person
// clicking one.
class NotificationServer {
 public:
  struct Request {
    std::string app, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // values as text; true for a Boolean
    std::uint32_t number = 0;
  };

  // The connection, object and name are set up here before the thread starts, so they need no
  // lock. The vtable is registered with this object's address, which therefore must not change.
  NotificationServer(const std::string& address, bool markup) : markup_(markup) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    // Makes the connection introduce itself to the bus daemon, without which it could not own a
    // name there.
    sd_bus_set_bus_client(bus_, 1);
    // The steps run in order and stop at the first failure; the test reads the outcome through
    // ok() before it posts anything.
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/Notifications",
                                   "org.freedesktop.Notifications", vtable, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.Notifications", 0) >= 0;
    // From here the bus connection belongs to this thread alone, as sd-bus connections aren't
    // meant for use by several threads at once. Other threads reach it only through the queue of
    // clicks.
    thread_ = std::thread([this] { serve(); });
  }
  ~NotificationServer() {
    // The order matters: the thread must see the flag and end before the connection it uses is
    // closed.
    stop_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }

  bool ok() const { return ok_; }
  std::vector<Request> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }
  // Only queues the click; serve() sends the signal from its own thread, in the order the calls
  // were made.
  void click(std::uint32_t number, const std::string& action = "default") {
    std::lock_guard guard(lock_);
    clicks_.emplace_back(number, action);
  }
  // An empty action marks a closing, which serve() turns into NotificationClosed instead of
  // ActionInvoked.
  void close(std::uint32_t number) { click(number, ""); }

 private:
  static int notify(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NotificationServer*>(userdata);
    Request r;
    const char *app, *icon, *summary, *body;
    std::uint32_t replaces = 0;
    // These strings point into the message, so they are copied into the request before the message
    // goes away.
    sd_bus_message_read(m, "susss", &app, &replaces, &icon, &summary, &body);
    r.app = app;
    r.summary = summary;
    r.body = body;
    char** actions = nullptr;
    // Unlike the plain strings above, this array and each string in it belong to the caller, hence
    // the free() calls.
    sd_bus_message_read_strv(m, &actions);
    for (char** a = actions; a && *a; ++a) {
      r.actions.emplace_back(*a);
      free(*a);
    }
    free(actions);
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key;
      sd_bus_message_read(m, "s", &key);
      const char* contents = nullptr;
      // The type inside a variant has to be known before it can be entered, so it is looked up
      // first.
      sd_bus_message_peek_type(m, nullptr, &contents);
      sd_bus_message_enter_container(m, 'v', contents);
      if (std::string_view(contents) == "s") {
        const char* text;
        sd_bus_message_read(m, "s", &text);
        r.hints[key] = text;
      } else if (std::string_view(contents) == "b") {
        int value = 0;
        sd_bus_message_read(m, "b", &value);
        r.hints[key] = value ? "true" : "false";
      } else {
        // A container can't be left until its contents are read, so a value of another type is
        // skipped rather than ignored.
        sd_bus_message_skip(m, contents);
      }
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    std::lock_guard guard(self->lock_);
    // Counting up before use makes the first notification number 1. Number and request are stored
    // under one lock, so requests() sees them together.
    r.number = ++self->next_;
    self->requests_.push_back(r);
    return sd_bus_reply_method_return(m, "u", r.number);
  }
  static int capabilities(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<NotificationServer*>(userdata);
    // The answer tells the notifier whether the body is read as markup, and so whether it has to
    // escape it.
    return self->markup_ ? sd_bus_reply_method_return(m, "as", 2, "actions", "body-markup")
                         : sd_bus_reply_method_return(m, "as", 1, "actions");
  }

  static const sd_bus_vtable vtable[];

  void serve() {
    while (!stop_) {
      // Handles messages until none are waiting, so calls that have already arrived are answered
      // before any queued click goes out.
      while (sd_bus_process(bus_, nullptr) > 0) {
      }
      std::deque<std::pair<std::uint32_t, std::string>> clicks;
      {
        std::lock_guard guard(lock_);
        // Taking the whole queue at once keeps the lock short: signals are sent without it, and
        // click() never waits for the bus.
        clicks.swap(clicks_);
      }
      for (const auto& [number, action] : clicks) {
        if (action.empty())
          sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "NotificationClosed", "uu", number,
                             2u);
        else
          sd_bus_emit_signal(bus_, "/org/freedesktop/Notifications",
                             "org.freedesktop.Notifications", "ActionInvoked", "us", number,
                             action.c_str());
      }
      // Waits at most 10,000 microseconds, or 10 ms. Neither a click nor the stop flag wakes this
      // wait, so the limit is what gets them noticed.
      sd_bus_wait(bus_, 10'000);
    }
  }

  bool markup_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Request> requests_;
  std::deque<std::pair<std::uint32_t, std::string>> clicks_;
  std::uint32_t next_ = 0;
  std::thread thread_;
};

// The signatures must match what the handlers read and reply: Notify takes the five fields, the
// actions, the hints and a final integer, and returns the number as "u".
const sd_bus_vtable NotificationServer::vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", NotificationServer::notify,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", NotificationServer::capabilities,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_VTABLE_END};

// Keeps what the notifier settled, and lets the test wait for it.
struct Settled {
  void operator()(const std::string& id, std::optional<std::uint32_t> number) {
    std::lock_guard guard(lock);
    seen.emplace_back(id, number);
    changed.notify_all();
  }
  // Returns whatever has been settled after 30 seconds at the latest, so a caller must check the
  // size before indexing.
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> waitFor(std::size_t n) {
    std::unique_lock guard(lock);
    changed.wait_for(guard, 30s, [&] { return seen.size() >= n; });
    return seen;
  }
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::optional<std::uint32_t>>> seen;
};

}  // namespace

TEST(DesktopNotifier, ShowsNotificationsAndRoutesClicksBack) {
  if (const auto why = test::PrivateSessionBus::missing()) GTEST_SKIP() << *why;
  test::PrivateSessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  ScopedBusAddress scoped(bus.address());
  NotificationServer server(bus.address(), true);
  ASSERT_TRUE(server.ok());

  ThreadMainQueue queue;
  std::mutex lock;
  std::condition_variable answered;
  std::vector<NotificationAnswer> answers;
  Settled settled;
  {
    DesktopNotifier notifier(queue, {.appName = "Trov", .desktopEntry = "trov"});
    // Passed by reference because the mutex inside can't be copied, and the test must look at the
    // same object that the notifier fills.
    notifier.onSettled = std::ref(settled);
    notifier.onAnswer = [&](const NotificationAnswer& answer) {
      std::lock_guard guard(lock);
      answers.push_back(answer);
      answered.notify_all();
    };
    notifier.post({.id = "finished-1",
                   .title = "Shoot 14 is in the trov",
                   .body = "12 files landed <and> checked & done.",
                   .sound = true});
    notifier.post({.id = "disk-2",
                   .title = "CARD is plugged in",
                   .body = "Put it in the trov?",
                   .userInfo = {{"volumePath", "/media/sam/CARD"}, {"volumeName", "CARD"}},
                   .sound = false});
    const auto seen = settled.waitFor(2);
    ASSERT_EQ(seen.size(), 2u);
    // The server numbers requests from 1 as they arrive, so these pairs also show that the posts
    // kept their order.
    EXPECT_EQ(seen[0], std::make_pair(std::string("finished-1"), std::optional<std::uint32_t>(1)));
    EXPECT_EQ(seen[1], std::make_pair(std::string("disk-2"), std::optional<std::uint32_t>(2)));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].app, "Trov");
    EXPECT_EQ(requests[0].summary, "Shoot 14 is in the trov");
    // This server reads markup, so the body's own signs are escaped.
    EXPECT_EQ(requests[0].body, "12 files landed &lt;and&gt; checked &amp; done.");
    // Actions travel as a flat list of key and label pairs: "default" is the key sent back on a
    // click, "Open" its label.
    EXPECT_EQ(requests[0].actions, (std::vector<std::string>{"default", "Open"}));
    EXPECT_EQ(requests[0].hints,
              (std::map<std::string, std::string>{{"desktop-entry", "trov"},
                                                  {"sound-name", "message-new-instant"}}));
    // Without sound the hint asks the server to stay silent, and no sound name is sent.
    EXPECT_EQ(requests[1].hints, (std::map<std::string, std::string>{{"desktop-entry", "trov"},
                                                                     {"suppress-sound", "true"}}));
    // Nothing of the user info goes to the server.
    EXPECT_EQ(requests[1].body.find("/media"), std::string::npos);

    // Of these four signals only the last may produce an answer. They're sent in this order, so a
    // wrongly accepted earlier one would be the first answer and fail the comparison below.
    server.click(2, "other");  // an action it never offered
    server.close(1);
    server.click(1);  // closed: no longer answered
    server.click(2);
    std::unique_lock guard(lock);
    answered.wait_for(guard, 30s, [&] { return !answers.empty(); });
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0],
              (NotificationAnswer{"disk-2",
                                  {{"volumePath", "/media/sam/CARD"}, {"volumeName", "CARD"}}}));
  }
  // The inner block has already destroyed the notifier, so the queue is stopped only once its user
  // is gone.
  queue.stop();
}

TEST(DesktopNotifier, WithoutAServerOrABusTheNotificationIsDropped) {
  if (const auto why = test::PrivateSessionBus::missing()) GTEST_SKIP() << *why;
  ThreadMainQueue queue;
  {
    // The bus itself works here, so the failure comes from the missing service; the second block
    // has no bus to connect to at all.
    test::PrivateSessionBus bus;  // nobody owns the notification service on it
    ASSERT_FALSE(bus.address().empty());
    ScopedBusAddress scoped(bus.address());
    Settled settled;
    DesktopNotifier notifier(queue, {});
    notifier.onSettled = std::ref(settled);
    notifier.post({.id = "finished-1", .title = "t", .body = "b"});
    EXPECT_EQ(settled.waitFor(1),
              (std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{
                  {"finished-1", std::nullopt}}));
  }
  {
    ScopedBusAddress scoped("unix:path=/nonexistent/trov-test-bus");
    Settled settled;
    DesktopNotifier notifier(queue, {});
    notifier.onSettled = std::ref(settled);
    notifier.post({.id = "share-1", .title = "t", .body = "b"});
    notifier.post({.id = "share-2", .title = "t", .body = "b"});
    // Each post is settled on its own with no number, so a failed connection loses neither report.
    EXPECT_EQ(settled.waitFor(2),
              (std::vector<std::pair<std::string, std::optional<std::uint32_t>>>{
                  {"share-1", std::nullopt}, {"share-2", std::nullopt}}));
    bool granted = false;
    std::promise<void> asked;
    notifier.requestAuthorization([&](bool g) {
      granted = g;
      asked.set_value();
    });
    // The flag is written before the promise is fulfilled, so reading it after this wait is free
    // of a race. Permission is granted even though no bus can be reached.
    asked.get_future().wait();
    EXPECT_TRUE(granted);
  }
  queue.stop();
}
