/*
 * Reports whether the machine has a default route, and reports again when that changes. A thread
 * subscribes to the kernel's link and route messages over netlink but takes them just as a signal:
 * after a burst it reads the main routing table afresh and compares the result with the last one.
 * start and cancel share a mutex, and an eventfd wakes the thread from its wait so that cancel can
 * join it.
 */
#include "Platform/NetworkMonitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "Platform/Problems.hpp"
#include "Platform/UniqueFd.hpp"

namespace trov {

PathStatus pathStatusFor(const std::vector<RouteSummary>& routes) {
  for (const auto& route : routes) {
    if (route.prefixLength == 0 && route.isUnicast &&
        (route.family == AF_INET || route.family == AF_INET6))
      return PathStatus::satisfied;
  }
  return PathStatus::unsatisfied;
}

namespace {

UniqueFd openNetlink(unsigned groups) {
  UniqueFd s(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
  if (!s) return s;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return UniqueFd();
  return s;
}

// NLMSG_OK, whose comparison of the message's unsigned length with the
// signed bytes left clang warns of where the macro is used.
bool messageFits(const nlmsghdr* h, int left) {
  return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(left);
}

// Reads the kernel's main routing table of both families; nothing when the
// table cannot be read.
std::optional<std::vector<RouteSummary>> readRoutes() {
  UniqueFd s = openNetlink(0);
  if (!s) return std::nullopt;
  struct {
    nlmsghdr header;
    rtmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtm_family = AF_UNSPEC;
  if (::send(s.get(), &request, request.header.nlmsg_len, 0) < 0) return std::nullopt;

  std::vector<RouteSummary> routes;
  std::array<char, 32768> buffer{};
  for (;;) {
    pollfd p{s.get(), POLLIN, 0};
    // The kernel answers a dump at once; two seconds only guards a hang.
    if (::poll(&p, 1, 2000) <= 0) return std::nullopt;
    const ssize_t n = ::recv(s.get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::nullopt;
    }
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); messageFits(h, left);
         h = NLMSG_NEXT(h, left)) {
      // A dump can span several datagrams, so the list is complete when NLMSG_DONE comes, not when
      // one buffer ends.
      if (h->nlmsg_type == NLMSG_DONE) return routes;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
      unsigned table = r->rtm_table;
      int attrLength = static_cast<int>(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(r); RTA_OK(a, attrLength); a = RTA_NEXT(a, attrLength)) {
        // rtm_table has 8 bits, so a table number such as 1000 needs the RTA_TABLE attribute,
        // which therefore takes precedence.
        if (a->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(a), sizeof table);
      }
      if (table != RT_TABLE_MAIN) continue;
      routes.push_back({r->rtm_family, r->rtm_dst_len, r->rtm_type == RTN_UNICAST});
    }
  }
}

PathStatus currentStatus() {
  const auto routes = readRoutes();
  // A table we cannot read says nothing; do not hold work on it.
  return routes ? pathStatusFor(*routes) : PathStatus::satisfied;
}

class NetlinkMonitor final : public NetworkMonitor {
 public:
  ~NetlinkMonitor() override { cancel(); }

  void start(Handler handler) override {
    std::lock_guard lock(mutex_);
    // A second start while the thread runs does nothing and its handler is dropped; after cancel
    // the monitor can start again.
    if (thread_.joinable()) return;
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    thread_ = std::jthread([this, handler = std::move(handler)](std::stop_token stop) {
      guardThread("The network watch", [&] { run(stop, handler); });
    });
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable()) return;
    // The stop is requested before the wake, so the woken thread finds it set. wake_ is reset
    // after the join, as run still polls it. The join waits for a handler in progress, so a
    // handler must not call cancel.
    thread_.request_stop();
    if (wake_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(wake_.get(), &one, sizeof one);
    }
    thread_.join();
    wake_.reset();
  }

 private:
  void run(std::stop_token stop, const Handler& handler) {
    pthread_setname_np(pthread_self(), "trov.network");
    UniqueFd watch = openNetlink(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
    // Read after the subscription opens, so a change in between leaves a message waiting. The
    // handler gets this first status even when the subscription failed; in that case it is also
    // the last.
    PathStatus last = currentStatus();
    handler(last);
    if (!watch) return;
    std::array<char, 16384> buffer{};
    while (!stop.stop_requested()) {
      std::array<pollfd, 2> fds{{{watch.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
      // Without an eventfd the wait is cut to 1 s, so a stop is noticed on the next turn. After
      // EINTR revents are still 0 and the loop goes round.
      if (::poll(fds.data(), wake_ ? 2 : 1, wake_ ? -1 : 1000) < 0 && errno != EINTR) return;
      if (stop.stop_requested()) return;
      if (!(fds[0].revents & POLLIN)) continue;
      // Drain the burst of messages one change brings, then look once. An
      // overrun (ENOBUFS) only means messages were lost; the look covers it.
      for (;;) {
        const ssize_t n = ::recv(watch.get(), buffer.data(), buffer.size(), 0);
        if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
        break;
      }
      const PathStatus now = currentStatus();
      if (now != last) {
        last = now;
        handler(now);
      }
    }
  }

  std::mutex mutex_;
  UniqueFd wake_;
  std::jthread thread_;
};

}  // namespace

std::unique_ptr<NetworkMonitor> makeNetlinkMonitor() {
  return std::make_unique<NetlinkMonitor>();
}

}  // namespace trov
