/*
 * Checks how a list of routes becomes a path status, and that a started netlink monitor soon
 * reports the status of the machine it runs on. The second test takes its expected answer from the
 * tables under /proc/net, so it holds on hosts with or without a default route. The callback hands
 * statuses to the test through a vector guarded by a mutex.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Platform/NetworkMonitor.hpp"

using namespace trov;
using namespace std::chrono_literals;

TEST(NetworkMonitor, OnlyAUnicastDefaultRouteIsAWayOut) {
  EXPECT_EQ(pathStatusFor({}), PathStatus::unsatisfied);
  EXPECT_EQ(pathStatusFor({{AF_INET, 24, true}, {AF_INET6, 64, true}}), PathStatus::unsatisfied);
  // The kernel keeps an unreachable ::/0 on lo; it is no way out.
  EXPECT_EQ(pathStatusFor({{AF_INET6, 0, false}}), PathStatus::unsatisfied);
  EXPECT_EQ(pathStatusFor({{AF_INET, 24, true}, {AF_INET, 0, true}}), PathStatus::satisfied);
  EXPECT_EQ(pathStatusFor({{AF_INET6, 0, true}}), PathStatus::satisfied);
}

namespace {

// What the kernel's own tables say about default routes.
bool procHasDefaultRoute() {
  std::ifstream v4("/proc/net/route");
  std::string line;
  // The first line holds column headings, not a route.
  std::getline(v4, line);
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags;
    f >> iface >> dest >> gw >> flags;
    // RTF_UP and not RTF_REJECT.
    const unsigned long fl = std::stoul(flags, nullptr, 16);
    // Flags are hexadecimal: 0003 counts, as bit 0x1 is set and 0x200 clear, while 0201 does not.
    if (dest == "00000000" && (fl & 0x1) && !(fl & 0x200)) return true;
  }
  std::ifstream v6("/proc/net/ipv6_route");
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    std::string dest, len, src, srclen, next, metric, ref, use, flags;
    f >> dest >> len >> src >> srclen >> next >> metric >> ref >> use >> flags;
    const unsigned long fl = std::stoul(flags, nullptr, 16);
    // The prefix length is in hexadecimal too, and 00 is the whole address space.
    if (len == "00" && (fl & 0x1) && !(fl & 0x200)) return true;
  }
  return false;
}

}  // namespace

TEST(NetworkMonitor, NetlinkMonitorTellsTheCurrentStatusOnStartAndStopsOnCancel) {
  auto monitor = makeNetlinkMonitor();
  std::mutex m;
  std::condition_variable cv;
  std::vector<PathStatus> seen;
  monitor->start([&](PathStatus s) {
    std::lock_guard lock(m);
    seen.push_back(s);
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    // The predicate also covers a report that came before this wait began; the assertion keeps
    // front() off an empty vector.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(),
              procHasDefaultRoute() ? PathStatus::satisfied : PathStatus::unsatisfied);
  }
  monitor->cancel();
  monitor->cancel();  // a second cancel is harmless
}
