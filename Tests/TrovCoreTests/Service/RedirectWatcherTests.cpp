/*
 * Checks when a redirect is followed and when it is refused so that a LAN node can take over the
 * transfer. A task must be watched first; a refused redirect stores the route, which stays
 * readable until completed() hands it over and ends the watch.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/RedirectWatcher.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

// The clock comes first because the node entry and the watcher are both built from it.
struct Watcher {
  ManualClock clock;
  std::shared_ptr<LANRouter> lan = std::make_shared<LANRouter>(std::vector<LANNode>{
      {"Store", "files.office.example", "10.0.0.7", 8443, clock.now(), false}});
  RedirectWatcher watcher{lan, clock};

  // Returns true when the redirect is to be followed.
  bool redirect(std::int64_t task, std::string to) {
    return watcher.willPerformRedirection(
        task, HttpRedirect{302, "https://trov.example/api/file/9", std::move(to), {}});
  }
};

TEST(RedirectWatcher, RefusesOnlyAWatchedTasksRedirectToAnAvailableNode) {
  Watcher w;
  const std::string toNode = "https://files.office.example/blobs/9?sig=1";
  // Not watched: followed, whatever the target.
  EXPECT_TRUE(w.redirect(1, toNode));
  EXPECT_FALSE(w.watcher.routeFor(1));

  w.watcher.watch(2);
  EXPECT_TRUE(w.redirect(2, "https://cdn.example/blobs/9"));          // no node serves it
  EXPECT_TRUE(w.redirect(2, "http://files.office.example/blobs/9"));  // not https
  EXPECT_TRUE(w.redirect(2, ""));
  EXPECT_FALSE(w.watcher.routeFor(2));

  w.lan->markBad("files.office.example", w.clock.now());
  EXPECT_TRUE(w.redirect(2, toNode));  // penalised: followed like any other

  w.clock.advance(61s);
  // The node's penalty has run out, so the same target is now refused and its route kept.
  EXPECT_FALSE(w.redirect(2, toNode));
  const auto route = w.watcher.routeFor(2);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->host, "files.office.example");
  EXPECT_EQ(route->ip, "10.0.0.7");
  EXPECT_EQ(route->requestTarget(), "/blobs/9?sig=1");

  // The completion takes the route and ends the watch.
  EXPECT_EQ(w.watcher.completed(2), route);
  EXPECT_FALSE(w.watcher.isWatching(2));
  EXPECT_FALSE(w.watcher.routeFor(2));
  EXPECT_FALSE(w.watcher.completed(2));
  // With the watch over, even an available node's address is followed.
  EXPECT_TRUE(w.redirect(2, toNode));
}

}  // namespace
}  // namespace trov
