/*
 * Tests of NodeBrowser against a fake service discovery, on a queue whose time moves only by hand.
 * A test hands the browser a set of services; the browser starts a connection attempt for each
 * node it has not found yet, and the test then decides how that attempt ends. An address puts the
 * node in the router and writes the list to a temporary folder, while a failure or a timeout gives
 * one log line and a retry ten seconds later. Reports take effect when the queue runs, so each one
 * is followed by a run or an advance before anything is checked.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "Platform/MainQueue.hpp"
#include "Support/FakeServiceDiscovery.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Nodes/NodeBrowser.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::FakeServiceDiscovery;
using State = ServiceConnection::State;

TxtRecord txt(const std::string& host, const std::string& port = "8443",
              const std::string& api = "yes") {
  return {{"host", host}, {"port", port}, {"api", api}};
}

BrowseResult node(const std::string& name, const std::string& host = "node1.example.com",
                  int interfaceIndex = 1) {
  // The interface number becomes the endpoint's interface name, 1 giving eth1, which is how the
  // duplicate test tells two listings of one service apart.
  return FakeServiceDiscovery::result(name, txt(host), interfaceIndex);
}

TEST(NodeBrowserReadTests, ReadsTheTxtRecordAsWritten) {
  struct Case {
    // An empty optional leaves the key out of the record, which is a different input from a key
    // with an empty value.
    std::optional<std::string> port;
    std::int64_t expected;
  };
  // The text must be one whole signed 64-bit decimal number with at most one sign. Spaces, stray
  // letters, a lone sign or too many digits all give 443. There is no check that the number is a
  // usable port, so -1, 70000 and even the lowest 64-bit value come through unchanged, and code
  // that connects has to refuse them itself.
  const Case ports[] = {
      {"8443", 8443},
      {"+8443", 8443},
      {" 8443", 443},
      {"8443 ", 443},
      {"84a3", 443},
      {"", 443},
      {std::nullopt, 443},
      {"-1", -1},
      {"70000", 70000},
      {"99999999999999999999", 443},
      {"+-5", 443},
      {"-", 443},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : ports) {
    TxtRecord record{{"host", "n"}};
    if (c.port) record["port"] = *c.port;
    EXPECT_EQ(NodeBrowser::read(record).port, c.expected) << (c.port ? *c.port : "(missing)");
  }

  struct ApiCase {
    std::optional<std::string> value;
    bool expected;
  };
  // Only yes, true and 1 count, in upper or lower case. Spaces are not trimmed, so " yes" is
  // false, as is anything unknown or missing.
  const ApiCase apis[] = {{"YES", true},   {"True", true}, {"1", true},
                          {"yes", true},   {"on", false},  {"2", false},
                          {" yes", false}, {"", false},    {std::nullopt, false}};
  for (const auto& c : apis) {
    TxtRecord record{{"host", "n"}};
    if (c.value) record["api"] = *c.value;
    EXPECT_EQ(NodeBrowser::read(record).api, c.expected) << (c.value ? *c.value : "(missing)");
  }

  // Keys are exact; the host is taken as it stands.
  EXPECT_EQ(NodeBrowser::read({{"Host", "a"}, {"PORT", "1"}}), (NodeBrowser::Announcement{}));
  EXPECT_EQ(NodeBrowser::read({{"host", " Node1.Example.COM "}}).host, " Node1.Example.COM ");
}

class NodeBrowserTests : public ::testing::Test {
 protected:
  NodeBrowserTests() {
    browser = std::make_unique<NodeBrowser>(router, queue, discovery, [this] {
      // The browser asks for the folder when it is about to write the list, so counting the
      // questions counts the writes.
      ++writes;
      return std::optional(dir.path());
    });
    browser->log = [this](const std::string& line) { lines.push_back(line); };
    browser->onAllowed = [this](bool allowed) { verdicts.push_back(allowed); };
    browser->onCannotLook = [this](const std::string& why) { cannotLook.push_back(why); };
    // Started only after the callbacks are set, so that no line or verdict from the start can be
    // missed.
    browser->start();
  }

  void results(const std::vector<BrowseResult>& set) {
    discovery->setResults(set);
    // Runs what is due without moving time, so answer timers and retries stay pending until a test
    // advances the queue.
    queue.runUntilIdle();
  }
  void run() { queue.runUntilIdle(); }
  // Empties the list as it returns it, so each check covers only the lines since the previous
  // take.
  std::vector<std::string> take() { return std::exchange(lines, {}); }
  // Reads the list back from disk with the router's own loader, so a check on it proves what was
  // written and not merely what the router holds in memory.
  std::vector<LANNode> written() const { return LANRouter::load(dir.path(), clock.now(), 600s); }
  std::vector<std::string> writtenNames() const {
    std::vector<std::string> names;
    for (const auto& n : written()) names.push_back(n.name);
    return names;
  }
  std::size_t connections() const { return discovery->connections().size(); }
  // Finds each named node through its own attempt, in order.
  void find(const std::vector<std::string>& names) {
    std::vector<BrowseResult> set;
    for (const auto& name : names) set.push_back(node(name, name + ".example.com"));
    // Attempts are numbered over the whole test, so the loop below begins at the first one this
    // set started. Nodes that were already found start none and are left alone.
    const std::size_t first = connections();
    results(set);
    for (std::size_t i = first; i < connections(); ++i) discovery->ready(i, "10.0.0.9");
    run();
    // Throws away the lines about the finds, so that a test begins with an empty log.
    take();
  }

  ManualClock clock;
  ManualMainQueue queue{clock};
  std::shared_ptr<FakeServiceDiscovery> discovery = std::make_shared<FakeServiceDiscovery>();
  std::shared_ptr<LANRouter> router = std::make_shared<LANRouter>();
  test::TempDir dir;
  int writes = 0;
  std::vector<std::string> lines;
  std::vector<bool> verdicts;
  std::vector<std::string> cannotLook;
  // Declared last and therefore destroyed first: its callbacks write to the members above, and it
  // works on the queue and the clock.
  std::unique_ptr<NodeBrowser> browser;
};

TEST_F(NodeBrowserTests, BrowserStatesGiveLinesAndTheLocalNetworkVerdict) {
  ASSERT_EQ(discovery->browsers().size(), 1u);
  EXPECT_EQ(discovery->browsers()[0]->type, "_trov-node._tcp");

  using B = ServiceBrowser::State;
  // Only this code in the dnssd domain means that looking is not allowed. The next two reports
  // change first the code and then the domain, and both are told through onCannotLook without a
  // verdict.
  discovery->setState(B::waiting, DiscoveryError{DiscoveryError::Domain::dnssd, -65570, "denied"});
  discovery->setState(B::waiting, DiscoveryError{DiscoveryError::Domain::dnssd, -65569, "other"});
  discovery->setState(B::waiting, DiscoveryError{DiscoveryError::Domain::posix, -65570, "posix"});
  discovery->setState(B::ready);
  discovery->setState(B::ready);
  discovery->setState(B::failed, DiscoveryError{DiscoveryError::Domain::dnssd, -12, "Bad state"});
  // Cancelling adds no line, no verdict and no reason, as the lists below show.
  discovery->setState(B::cancelled);
  run();
  EXPECT_EQ(take(), (std::vector<std::string>{
                        "This system is not letting Trov look on this network",
                        "Looking for trov nodes on this network",
                        "Looking for trov nodes on this network",
                        "Node browsing stopped: Bad state",
                    }));
  EXPECT_EQ(verdicts, (std::vector<bool>{false, true, true}));
  // Any other waiting (no daemon) and a failure are told as browsing that
  // cannot go on, so the network's row stops checking.
  EXPECT_EQ(cannotLook, (std::vector<std::string>{"other", "posix", "Bad state"}));

  // Every non-empty result set says the network is allowed; an empty one
  // says nothing.
  results({});
  // The same set twice gives two verdicts, so repeats are not filtered out. A service without a
  // TXT record is enough to prove that the network can be seen, but it is no node, so no attempt
  // starts.
  results({FakeServiceDiscovery::result("Printer", std::nullopt)});
  results({FakeServiceDiscovery::result("Printer", std::nullopt)});
  EXPECT_EQ(verdicts, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(connections(), 0u);
  EXPECT_EQ(writes, 0);
}

TEST_F(NodeBrowserTests, ReadyAttemptRecordsTheNodeOnceAndWritesTheList) {
  // The same service on two interfaces is one attempt.
  results({node("Store", "Node1.Example.com", 1), node("Store", "Node1.Example.com", 2)});
  ASSERT_EQ(connections(), 1u);
  // The listing on the first interface is the one that gets tried.
  EXPECT_EQ(discovery->connections()[0]->endpoint.interfaceName, "eth1");
  EXPECT_EQ(discovery->connections()[0]->timeout, toDuration(6s));

  // Time passes between the listing and the answer, so the record compared below shows that its
  // timestamp is taken when the address arrives.
  clock.advance(2s);
  discovery->ready(0, "192.168.1.20");
  run();
  const LANNode expected{"Store", "Node1.Example.com", "192.168.1.20", 8443, clock.now(), true};
  EXPECT_EQ(router->all(), std::vector<LANNode>{expected});
  EXPECT_EQ(take(),
            std::vector<std::string>{"Trov node Store is on this network at "
                                     "192.168.1.20:8443 for Node1.Example.com, with the API"});
  // The connection serves only to learn the address, so the browser cancels it as soon as it has
  // one.
  EXPECT_EQ(discovery->connections()[0]->cancels, 1);
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(writtenNames(), std::vector<std::string>{"Store"});

  // The cancelled report that follows, the answer timer and any later set
  // add nothing: a found service is not resolved again.
  discovery->report(0, {State::cancelled, std::nullopt, std::nullopt});
  run();
  queue.advance(30s);
  results({node("Store", "Node1.Example.com", 1), node("Store", "Node1.Example.com", 2)});
  EXPECT_EQ(take(), std::vector<std::string>{});
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(writes, 1);
  // The browser has also let go of the connection object, so a found node does not hold one open.
  EXPECT_FALSE(discovery->connections()[0]->alive);
}

TEST_F(NodeBrowserTests, AnswerTimerGivesOneLineAndOneRetry) {
  results({node("Store")});
  // An attempt has 6 s to answer. Stopping 100 ms short and then crossing the mark pins the moment
  // down from both sides.
  queue.advance(5'900ms);
  EXPECT_EQ(take(), std::vector<std::string>{});
  queue.advance(100ms);
  EXPECT_EQ(take(), std::vector<std::string>{
                        "Trov node Store did not answer in time; trying again shortly"});
  EXPECT_EQ(discovery->connections()[0]->cancels, 1);
  // Reports that come after the timer find the attempt ended.
  EXPECT_FALSE(discovery->report(0, {State::cancelled, std::nullopt, std::nullopt}));
  run();

  // The ten seconds run from the timeout and not from the start of the attempt, so the second
  // attempt begins 16 s after the first.
  queue.advance(9'900ms);
  EXPECT_EQ(connections(), 1u);
  queue.advance(100ms);
  ASSERT_EQ(connections(), 2u);
  discovery->ready(1, "10.0.0.7");
  run();
  EXPECT_EQ(router->all().size(), 1u);
  EXPECT_EQ(take().size(), 1u);
}

TEST_F(NodeBrowserTests, WaitingOrFailedAttemptsRetryAfterTenSeconds) {
  struct Case {
    ServiceConnection::Update update;
    std::string line;
    int cancels;
  };
  // The last number is how often the browser cancels the connection. A waiting connection is still
  // alive and must be ended by the browser; one that failed or was cancelled has already ended, so
  // it is left alone.
  const Case cases[] = {
      {{State::waiting,
        DiscoveryError{DiscoveryError::Domain::posix, ECONNREFUSED, "Connection refused"},
        std::nullopt},
       "Trov node Store is not reachable yet (Connection refused); trying again shortly",
       1},
      {{State::failed, DiscoveryError{DiscoveryError::Domain::posix, EACCES, "Permission denied"},
        std::nullopt},
       "Could not reach trov node Store to learn its address; trying again shortly",
       0},
      {{State::cancelled, std::nullopt, std::nullopt},
       "Could not reach trov node Store to learn its address; trying again shortly",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The fake keeps every connection from the earlier cases, so each case counts from where the
    // last one stopped.
    const std::size_t first = connections();
    results({node("Store")});
    ASSERT_EQ(connections(), first + 1);
    discovery->report(first, c.update);
    run();
    EXPECT_EQ(take(), std::vector<std::string>{c.line});
    EXPECT_EQ(discovery->connections()[first]->cancels, c.cancels);

    // The first attempt's timer adds nothing; the retry comes at 10 s.
    queue.advance(9'900ms);
    EXPECT_EQ(connections(), first + 1);
    EXPECT_EQ(take(), std::vector<std::string>{});
    queue.advance(100ms);
    ASSERT_EQ(connections(), first + 2);
    // This schedules another retry. The empty set that follows takes the service off the
    // remembered list, so when the retry comes due within the 20 s it finds nothing to try.
    discovery->waiting(first + 1, ECONNREFUSED);  // the chain goes on
    results({});                                  // until the service leaves
    queue.advance(20s);
    EXPECT_EQ(connections(), first + 2);
    take();
  }
  // None of the nodes was ever found, so their leaving is no departure and the list is never
  // written.
  EXPECT_EQ(writes, 0);
  EXPECT_TRUE(router->all().empty());
}

TEST_F(NodeBrowserTests, RetryDoesNothingOnceTheServiceIsFound) {
  results({node("Store")});
  // Store's retry is now due at 10 s. It stays scheduled even though the next set starts a fresh
  // attempt in the meantime.
  discovery->failed(0, EACCES);
  run();
  // A new set meanwhile starts a new attempt, which finds the node.
  clock.advance(1s);
  results({node("Store"), node("Other", "other.example.com")});
  // One attempt that failed, then one each for Store and Other, which both began at 1 s.
  ASSERT_EQ(connections(), 3u);
  discovery->ready(1, "10.0.0.7");
  run();
  take();
  // Now at 10 s. Store's retry has fired and done nothing, because Store was found. Other's
  // attempt ran out at 7 s, which gives the single line, and its own retry is due at 17 s.
  queue.advance(9s);
  EXPECT_EQ(connections(), 3u);
  EXPECT_EQ(take(), std::vector<std::string>{
                        "Trov node Other did not answer in time; trying again shortly"});
  // Other's retry handles the remembered set again and resolves only Other.
  queue.advance(10s);
  EXPECT_EQ(connections(), 4u);
  EXPECT_EQ(discovery->connections()[3]->endpoint.name, "Other");
}

TEST_F(NodeBrowserTests, NodeThatLeavesDuringItsAttemptDepartsWithTheNextSet) {
  results({node("Store")});
  // The node has not been found yet, so its absence gives no departure line, and the attempt under
  // way is not called off.
  results({});
  EXPECT_EQ(take(), std::vector<std::string>{});
  EXPECT_EQ(writes, 0);

  // The late answer still records the node although it is no longer listed. Departures are worked
  // out only when a set arrives, so it stays until the next one.
  discovery->ready(0, "10.0.0.7");
  run();
  EXPECT_EQ(writtenNames(), std::vector<std::string>{"Store"});
  EXPECT_EQ(writes, 1);
  take();

  results({});
  EXPECT_EQ(take(), std::vector<std::string>{"Trov node Store left this network"});
  EXPECT_TRUE(router->all().empty());
  EXPECT_EQ(writes, 2);
  EXPECT_TRUE(written().empty());
}

TEST_F(NodeBrowserTests, DeparturesOfOneSetAreWrittenOnce) {
  // The hosts here are A.example.com and so on, while the sets below say a.example.com. The nodes
  // still count as the same, because a service is known by its name and not by its record.
  find({"A", "B", "C", "D"});
  // Each find writes the list on its own, four nodes giving four writes. Departures differ: the
  // three below share a single write.
  ASSERT_EQ(writes, 4);

  // No departures: nothing is written, whatever attempts start.
  results({node("A", "a.example.com"), node("B", "b.example.com"), node("C", "c.example.com"),
           node("D", "d.example.com"), node("E", "e.example.com")});
  EXPECT_EQ(writes, 4);

  results({node("D", "d.example.com"), node("E", "e.example.com")});
  EXPECT_EQ(take(), (std::vector<std::string>{"Trov node A left this network",
                                              "Trov node B left this network",
                                              "Trov node C left this network"}));
  EXPECT_EQ(writes, 5);
  // E is listed but its attempt has not ended, so it is not in the written list.
  EXPECT_EQ(writtenNames(), std::vector<std::string>{"D"});
}

TEST_F(NodeBrowserTests, FoundNodeKeepsItsRecordWhileItStaysListed) {
  find({"Store"});
  const auto before = router->all();

  // Without a TXT record, or without a host, it still counts as present.
  results({FakeServiceDiscovery::result("Store", std::nullopt)});
  results({FakeServiceDiscovery::result("Store", TxtRecord{{"port", "1"}})});
  // A changed record is not read again.
  results({FakeServiceDiscovery::result("Store", txt("new.example.com", "9000", "no"))});
  EXPECT_EQ(router->all(), before);
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(take(), std::vector<std::string>{});

  // Leaving and coming back reads the new record.
  results({});
  results({FakeServiceDiscovery::result("Store", txt("new.example.com", "9000", "no"))});
  // Coming back started the second attempt. Had the node been kept after it left, there would be
  // no connection with this number.
  discovery->ready(1, "10.0.0.8");
  run();
  ASSERT_EQ(router->all().size(), 1u);
  EXPECT_EQ(router->all()[0].host, "new.example.com");
  EXPECT_EQ(router->all()[0].port, 9000);
  EXPECT_FALSE(router->all()[0].api);
}

TEST_F(NodeBrowserTests, AddressTextKeepsTheZoneAndNoAddressEndsQuietly) {
  // A ready connection without an address: silent, and no retry.
  results({node("Store")});
  // An empty optional is a connection that opened but gave no address. The 30 s that follow are
  // longer than the answer limit and the retry delay together, so a timer left running would show.
  discovery->ready(0, std::nullopt);
  run();
  queue.advance(30s);
  EXPECT_EQ(connections(), 1u);
  EXPECT_EQ(take(), std::vector<std::string>{});
  EXPECT_EQ(writes, 0);

  // The next set tries again. A link-local address keeps its zone, which
  // is what makes it reachable.
  results({node("Store")});
  discovery->ready(1, "fe80::1%eth1");
  run();
  ASSERT_EQ(router->all().size(), 1u);
  EXPECT_EQ(router->all()[0].ip, "fe80::1%eth1");
  EXPECT_EQ(take(), std::vector<std::string>{"Trov node Store is on this network at "
                                             "fe80::1%eth1:8443 for node1.example.com, with the "
                                             "API"});
}

TEST_F(NodeBrowserTests, AfterStopAttemptsAndRetriesCarryOn) {
  results({node("Store"), node("Other", "other.example.com")});
  discovery->waiting(1, ETIMEDOUT);
  // Stopping ends the search for services and nothing else. The running attempt, the pending retry
  // and the remembered set are kept.
  browser->stop();
  EXPECT_FALSE(discovery->browsers()[0]->alive);

  discovery->ready(0, "10.0.0.7");
  run();
  EXPECT_EQ(router->all().size(), 1u);
  queue.advance(10s);
  // The retry goes through the remembered set and skips Store, which was found after the stop, so
  // the one new attempt is for Other.
  ASSERT_EQ(connections(), 3u);
  EXPECT_EQ(discovery->connections()[2]->endpoint.name, "Other");

  // Once the browser is gone nothing of it runs, and its connection ends.
  take();
  browser.reset();
  EXPECT_FALSE(discovery->connections()[2]->alive);
  // Timers scheduled by the destroyed browser may still be waiting on the queue. Running a minute
  // past them shows that they no longer reach it.
  queue.advance(60s);
  EXPECT_EQ(take(), std::vector<std::string>{});
}

}  // namespace
}  // namespace trov
