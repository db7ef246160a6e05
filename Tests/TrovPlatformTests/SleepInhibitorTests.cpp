// The logind hold against a stand-in for logind on a private system bus of
// the test's own.

#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "Platform/SleepInhibitor.hpp"
#include "Support/BusService.hpp"
#include "Support/PrivateSessionBus.hpp"
#include "Support/ScopedVariable.hpp"

namespace trov::test {
namespace {

// Answers Inhibit with the write end of a pipe and keeps the read end, so
// the test sees when every copy of the hold is closed.
class LogindStandIn {
 public:
  explicit LogindStandIn(const std::string& address)
      : service_(address, "org.freedesktop.login1", "/org/freedesktop/login1",
                 "org.freedesktop.login1.Manager", vtable(), this) {}
  ~LogindStandIn() {
    for (int fd : readEnds_) ::close(fd);
  }
  bool ready() const { return service_.ready(); }
  std::vector<std::string> asked() {
    std::lock_guard hold(lock_);
    return asked_;
  }
  int readEnd() {
    std::lock_guard hold(lock_);
    return readEnds_.empty() ? -1 : readEnds_.back();
  }

 private:
  static int inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto& me = *static_cast<LogindStandIn*>(self);
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    int ends[2];
    if (::pipe(ends) != 0) return -errno;
    {
      std::lock_guard hold(me.lock_);
      me.asked_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      me.readEnds_.push_back(ends[0]);
    }
    const int r = sd_bus_reply_method_return(m, "h", ends[1]);
    ::close(ends[1]);
    return r;
  }
  static const sd_bus_vtable* vtable() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &LogindStandIn::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    return table;
  }

  std::mutex lock_;
  std::vector<std::string> asked_;
  std::vector<int> readEnds_;
  BusService service_;  // last: it stops answering before the rest goes
};

bool closedByEveryone(int readEnd, int timeoutMs) {
  pollfd p{.fd = readEnd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLHUP);
}

TEST(LogindInhibitor, HoldsTheDescriptorUntilLetGo) {
  if (const auto why = PrivateSessionBus::missing()) GTEST_SKIP() << *why;
  PrivateSessionBus bus(PrivateSessionBus::Kind::system);
  ASSERT_FALSE(bus.address().empty());
  ScopedVariable use("DBUS_SYSTEM_BUS_ADDRESS", bus.address());

  // Nobody owns logind's name: no hold.
  EXPECT_EQ(LogindInhibitor().inhibit("Trov is putting CARD in the trov"), nullptr);

  LogindStandIn logind(bus.address());
  ASSERT_TRUE(logind.ready());
  auto hold = LogindInhibitor().inhibit("Trov is putting CARD in the trov");
  ASSERT_NE(hold, nullptr);
  EXPECT_EQ(logind.asked(),
            std::vector<std::string>{"idle:sleep|Trov|Trov is putting CARD in the trov|block"});
  const int readEnd = logind.readEnd();
  ASSERT_GE(readEnd, 0);
  EXPECT_FALSE(closedByEveryone(readEnd, 0)) << "held while the hold lives";
  hold.reset();
  EXPECT_TRUE(closedByEveryone(readEnd, 10'000)) << "let go with the hold";
}

}  // namespace
}  // namespace trov::test
