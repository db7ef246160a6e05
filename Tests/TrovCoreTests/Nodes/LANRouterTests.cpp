/*
 * Checks the router that sends https requests to nodes on the local network. It holds nodes by
 * host without regard to case; a lookup swaps the host of a URL for the node's address and port
 * and keeps the original host beside it. A host marked bad is passed over for 60 seconds, in plain
 * routing and in the choice of an API node alike. Callers pass in the current time, so the tests
 * need no waiting. The last group saves and loads the node list, which drops nodes not seen
 * recently.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

const Date t0 = Date{std::chrono::seconds{1'700'000'000}};

// The node counts as seen at t0; the defaults give it an address and port and leave the API off.
LANNode node(std::string name, std::string host, bool api = false, std::string ip = "10.0.0.5",
             std::int64_t port = 8443) {
  return LANNode{std::move(name), std::move(host), std::move(ip), port, t0, api};
}

TEST(LANRouterTests, RoutesHttpsOnlyAndKeysHostsWithoutRegardToCase) {
  LANRouter router({node("Store", "Node1.Example.com")});

  // The scheme and host are written in mixed case on purpose; both must match anyway. The path,
  // query and fragment go into the new URL as written.
  const auto route = router.route("HTTPS://NODE1.example.COM/chunks/a%20b/?x=1#frag", t0);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->url, "https://10.0.0.5:8443/chunks/a%20b/?x=1#frag");
  EXPECT_EQ(route->ip, "10.0.0.5");
  EXPECT_EQ(route->port, 8443);
  EXPECT_EQ(route->host, "Node1.Example.com");  // as stored, not lower-cased
  // This form is decoded and loses the slash at the end. The request target below keeps both the
  // escape and the slash, and drops the fragment.
  EXPECT_EQ(route->path, "/chunks/a b");
  EXPECT_EQ(route->requestTarget(), "/chunks/a%20b/?x=1");

  EXPECT_FALSE(router.route("http://node1.example.com/chunks", t0));
  EXPECT_FALSE(router.route("https://other.example.com/chunks", t0));
  EXPECT_FALSE(router.route("not a url", t0));
}

TEST(LANRouterTests, PenaltyEndsExactlyAfterSixtySeconds) {
  ManualClock clock(t0);
  LANRouter router({node("Store", "node1.example.com")});
  router.markBad("NODE1.example.com", clock.now());

  // At 59.9 s the penalty holds, and the next 100 ms reach 60 s exactly, where it is over.
  clock.advance(59'900ms);
  EXPECT_FALSE(router.route("https://node1.example.com/x", clock.now()));
  EXPECT_TRUE(router.isBad("node1.example.com", clock.now()));
  clock.advance(100ms);
  EXPECT_TRUE(router.route("https://node1.example.com/x", clock.now()));
  EXPECT_FALSE(router.isBad("node1.example.com", clock.now()));

  // A later penalty replaces the moment, even with an earlier one.
  router.markBad("node1.example.com", t0 + 100s);
  router.markBad("node1.example.com", t0);
  // If the later mark at t0 + 100 s had stayed, the host would be bad until t0 + 160 s.
  EXPECT_FALSE(router.isBad("node1.example.com", t0 + 60s));
}

TEST(LANRouterTests, PenaltyBelongsToTheHostNotTheNode) {
  LANRouter router;
  // The mark is set before a node with this host exists. Adding the node must not clear it, so
  // both kinds of lookup refuse it at 30 s.
  router.markBad("later.example.com", t0);
  router.add(node("Later", "Later.Example.com", true));
  EXPECT_FALSE(router.route("https://later.example.com/", t0 + 30s));
  EXPECT_FALSE(router.apiNode(t0 + 30s));
  EXPECT_TRUE(router.route("https://later.example.com/", t0 + 60s));
}

TEST(LANRouterTests, ApiNodeIsTheFirstUsableInNameOrder) {
  // Aardvark sorts before the others but does not offer the API, so the choice starts at Alpha.
  // The input order, with beta first, plays no part.
  LANRouter router({node("beta", "b.example.com", true), node("Alpha", "a.example.com", true),
                    node("Aardvark", "z.example.com", false)});
  EXPECT_EQ(router.apiNode(t0)->name, "Alpha");  // upper case sorts first; api false never chosen
  router.markBad("a.example.com", t0);
  EXPECT_EQ(router.apiNode(t0)->name, "beta");
  router.markBad("B.example.com", t0);
  EXPECT_FALSE(router.apiNode(t0));
}

// The service's host need not be a node's host here. The path and query move to the node's
// address, and the route carries the node's own host, not the service's.
TEST(LANRouterTests, ApiRouteSendsAServiceUrlToTheApiNode) {
  LANRouter router({node("Office", "Node.Files.Example.COM", true, "192.168.1.20", 443)});
  const auto route = router.apiRoute("https://trov.example.com/api/whoami?x=%2F", t0);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->url, "https://192.168.1.20:443/api/whoami?x=%2F");
  EXPECT_EQ(route->host, "Node.Files.Example.COM");
  EXPECT_EQ(route->requestTarget(), "/api/whoami?x=%2F");
  EXPECT_FALSE(router.apiRoute("http://trov.example.com/api/whoami", t0));
}

TEST(LANRouterTests, ApiRouteNeverOffersANodeOutsideTheServiceDomain) {
  struct Case {
    const char* nodeHost;
    const char* serviceUrl;
    bool offered;
  };
  // Both hosts must share a registrable domain, the part just below a public suffix. Under co.uk
  // that takes three labels, so example.co.uk and other.co.uk differ. Comparing the ends of the
  // text would wrongly accept notexample.com, and searching for the name inside the host would
  // accept example.com.evil.com. An IP address or a bare suffix has no such domain, so no node is
  // offered.
  const Case cases[] = {
      {"node.example.com", "https://trov.example.com/api", true},
      {"EXAMPLE.com", "https://trov.Example.com/api", true},
      {"node.example.co.uk", "https://trov.example.co.uk/api", true},
      {"node.evil.com", "https://trov.example.com/api", false},
      {"example.com.evil.com", "https://trov.example.com/api", false},
      {"notexample.com", "https://trov.example.com/api", false},
      {"node.other.co.uk", "https://trov.example.co.uk/api", false},
      {"node.example.com", "https://10.0.0.1/api", false},  // no registrable domain
      {"node.co.uk", "https://co.uk/api", false},
  };
  for (const auto& c : cases) {
    LANRouter router({node("Office", c.nodeHost, true)});
    EXPECT_EQ(router.apiRoute(c.serviceUrl, t0).has_value(), c.offered)
        << c.nodeHost << " for " << c.serviceUrl;
  }
}

TEST(LANRouterTests, ChangesReachOnChangeInNameOrder) {
  LANRouter router({node("b", "x.example.com"), node("a", "X.example.com")});
  EXPECT_EQ(router.all().size(), 1u);  // the later of two equal hosts stays
  EXPECT_EQ(router.all()[0].name, "a");

  std::vector<std::vector<LANNode>> seen;
  // The callback is set after the router was built, so the first list it records comes from the
  // next add.
  router.setOnChange([&](std::vector<LANNode> list) { seen.push_back(std::move(list)); });

  // The host equals that of "a" apart from case, so "c" takes its place and the count stays at
  // one.
  router.add(node("c", "X.EXAMPLE.COM"));  // replaces under the same key
  router.add(node("B", "y.example.com"));
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[1].size(), 2u);
  // Upper case sorts before lower case, so "B" precedes "c" although it was added later.
  EXPECT_EQ(seen[1][0].name, "B");
  EXPECT_EQ(seen[1][1].name, "c");

  router.remove("a");  // no node of that name any more: unchanged, still told
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].size(), 2u);
  // Removal goes by the node's name, unlike the lookups, which go by host.
  router.remove("c");
  EXPECT_EQ(seen.back(), std::vector<LANNode>{node("B", "y.example.com")});
}

TEST(LANRouterTests, RemoveComparesCanonicalForms) {
  LANRouter router({node("Caf\u00e9", "cafe.example.com")});
  // The accent is a separate character here and part of the letter above. The two names differ in
  // bytes but must count as the same.
  router.remove("Cafe\u0301");
  EXPECT_TRUE(router.all().empty());
}

TEST(LANRouterTests, ProbeMarksIgnoreCase) {
  LANRouter router;
  EXPECT_FALSE(router.isAPIVerified("node.example.com"));
  // No node with this host has been added, so the mark is kept for the host alone.
  router.setAPIVerified("Node.Example.com");
  EXPECT_TRUE(router.isAPIVerified("NODE.EXAMPLE.COM"));
}

TEST(LANRouterTests, LinkLocalAddressKeepsItsZone) {
  // The zone after the percent sign names the network interface that a link-local address needs.
  LANRouter router({node("Store", "n.example.com", false, "fe80::1%eth0", 443)});
  const auto route = router.route("https://n.example.com/a", t0);
  ASSERT_TRUE(route);
  EXPECT_EQ(route->ip, "fe80::1%eth0");
  // Inside a URL an IPv6 address goes in brackets and the percent sign of its zone is written as
  // %25. The ip field keeps the plain form.
  EXPECT_EQ(route->url, "https://[fe80::1%25eth0]:443/a");
  EXPECT_EQ(route->requestTarget(), "/a");
}

TEST(LANRouteTests, RequestTarget) {
  struct Case {
    const char* url;
    const char* target;
  };
  // A URL without a path asks for "/", and a question mark with nothing after it is dropped. The
  // path is otherwise left alone: %2F stays escaped and ".." is not resolved, so the node gets the
  // path as the caller wrote it.
  const Case cases[] = {
      {"https://10.0.0.1:443", "/"},
      {"https://10.0.0.1:443/a/b?", "/a/b"},
      {"https://10.0.0.1:443/a/b/?q=1&r=%20", "/a/b/?q=1&r=%20"},
      {"https://10.0.0.1:443/a%2Fb/../c#frag", "/a%2Fb/../c"},
  };
  for (const auto& c : cases)
    EXPECT_EQ((LANRoute{c.url, "", 0, "", ""}).requestTarget(), c.target) << c.url;
}

// The test framework builds this anew for each test, so node files do not carry over from one to
// the next.
class NodeListTests : public ::testing::Test {
 protected:
  // Allows an age of 600 s, the limit that the test of recent nodes is built around.
  std::vector<LANNode> load(Date now) { return LANRouter::load(dir.path(), now, 600s); }
  test::TempDir dir;
};

TEST_F(NodeListTests, RoundTripsAndDropsFractionsOfSeconds) {
  auto a = node("Alpha", "a.example.com", true, "fe80::1%eth0");
  // Times are saved in whole seconds, so 1.5 s after t0 comes back as 1 s after it.
  a.seen = t0 + 1500ms;
  const auto b = node("beta", "b.example.com");
  // Neither folder exists yet; saving has to create both.
  LANRouter::save({a, b}, dir.path() / "new" / "folder");

  const auto back = LANRouter::load(dir.path() / "new" / "folder", t0 + 10s, 600s);
  a.seen = t0 + 1s;
  EXPECT_EQ(back, (std::vector<LANNode>{a, b}));

  LANRouter::save({}, dir.path());
  // An empty list is still written, so nodes saved earlier do not come back on the next load.
  EXPECT_EQ(readFile(dir / "lan-nodes.json"), "[]");
  LANRouter::save({a}, std::nullopt);  // no folder: nothing written, nothing thrown
}

TEST_F(NodeListTests, KeepsOnlyRecentNodesInFileOrder) {
  dir.write("lan-nodes.json", R"([
    {"name":"old","host":"o","ip":"1.1.1.1","port":1,"seen":"2023-11-14T22:13:20Z","api":true},
    {"name":"z","host":"z","ip":"1.1.1.2","port":2,"seen":"2023-11-14T22:13:21Z"},
    {"name":"future","host":"f","ip":"1.1.1.3","port":3,"seen":"2023-11-15T00:00:00Z","api":null,"extra":1},
    {"name":"ancient","host":"x","ip":"1.1.1.4","port":4,"seen":"1690-01-01T00:00:00Z"}
  ])");
  // t0 + 600 s is 2023-11-14T22:23:20Z: "old" is exactly 600 s old.
  const auto nodes = load(t0 + 600s);
  // A node must be less than 600 s old: "z" at 599 s stays and "old" at exactly 600 s goes. A time
  // in the future is accepted, a null api reads as false, and the unknown key is ignored.
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].name, "z");
  EXPECT_FALSE(nodes[0].api);
  EXPECT_EQ(nodes[1].name, "future");
}

TEST_F(NodeListTests, AnyBadElementEmptiesTheList) {
  // The list is read as a whole or not at all. Apart from the first, the bad values include a
  // fraction of a second, text for api, an object in place of the array, a port beyond the range
  // of a double, and a date in the year 1.
  const char* files[] = {
      R"([{"name":"a","host":"h","ip":"1.1.1.1","seen":"2023-11-14T22:13:20Z"}])",  // no port
      R"([{"name":"a","host":"h","ip":"1.1.1.1","port":1,"seen":"2023-11-14T22:13:20.5Z"}])",
      R"([{"name":"a","host":"h","ip":"1.1.1.1","port":1,"seen":"2023-11-14T22:13:20Z","api":"yes"}])",
      R"({"name":"a"})",
      "not json",
      R"([{"name":"a","host":"h","ip":"1.1.1.1","port":1e400,"seen":"2023-11-14T22:13:20Z"}])",
      R"([{"name":"a","host":"h","ip":"1.1.1.1","port":1,"seen":"0001-01-01T00:00:00Z"}])",
  };
  for (const char* text : files) {
    dir.write("lan-nodes.json", text);
    // The well-formed dates equal t0, so a list is not empty here merely because its node is too
    // old.
    EXPECT_TRUE(load(t0).empty()) << text;
  }
  // A missing file and a missing folder give an empty list, just as a bad file does.
  EXPECT_TRUE(LANRouter::load(dir.path() / "missing", t0, 600s).empty());
  EXPECT_TRUE(LANRouter::load(std::nullopt, t0, 600s).empty());
}

}  // namespace
}  // namespace trov
