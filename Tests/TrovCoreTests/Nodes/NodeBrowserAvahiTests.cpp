// The node browser over real avahi-daemon processes, in namespaces of the
// test's own (see Support/AvahiNamespaces.hpp). Time on the browser's queue
// is virtual and moved a second at a time; each step waits until every
// address attempt it started has its outcome, so the count of attempts in
// a stretch of virtual time is exact.

#include <gtest/gtest.h>

#include <mutex>

#include "Platform/MainQueue.hpp"
#include "Support/AvahiNamespaces.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Nodes/NodeBrowser.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

// The real discovery, counting the connections asked of it and keeping the
// last result set it handed the browser.
class CountingDiscovery final : public ServiceDiscovery {
 public:
  std::unique_ptr<ServiceBrowser> browser(const std::string& type) override {
    struct Browser final : ServiceBrowser {
      std::unique_ptr<ServiceBrowser> real;
      CountingDiscovery* owner = nullptr;
      void start(StateHandler onState, ResultsHandler onResults) override {
        real->start(std::move(onState), [this, onResults](const std::vector<BrowseResult>& set) {
          {
            std::lock_guard lock(owner->mutex_);
            owner->latest_ = set;
          }
          onResults(set);
        });
      }
    };
    auto b = std::make_unique<Browser>();
    b->real = real_->browser(type);
    b->owner = this;
    return b;
  }
  std::unique_ptr<ServiceConnection> connection(const ServiceEndpoint& endpoint,
                                                Duration timeout) override {
    std::lock_guard lock(mutex_);
    ++connections_;
    return real_->connection(endpoint, timeout);
  }

  int connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  // Whether the last set lists `name` (with its TXT record when asked).
  bool lists(const std::string& name, bool resolved = false) const {
    std::lock_guard lock(mutex_);
    return std::any_of(latest_.begin(), latest_.end(), [&](const BrowseResult& r) {
      return r.endpoint.name == name && (!resolved || r.txt);
    });
  }

 private:
  const std::unique_ptr<ServiceDiscovery> real_ = makeAvahiDiscovery();
  mutable std::mutex mutex_;
  int connections_ = 0;
  std::vector<BrowseResult> latest_;
};

test::Outcome unreachableNodesAreTriedOnceEachPerRetry() {
  test::Programs programs;
  if (auto o = test::enterNamespaces(programs); !o.empty()) return o;
  if (auto o = test::startBus(programs); !o.empty()) return o;
  test::startAvahi(programs, "trov-test-nodes", "lo");

  test::TempDir folder;
  ManualClock clock;
  ManualMainQueue queue(clock);
  auto discovery = std::make_shared<CountingDiscovery>();
  NodeBrowser browser(std::make_shared<LANRouter>(), queue, discovery,
                      [&] { return std::optional(folder.path()); });
  int outcomes = 0;  // attempts that ended, each with its line
  bool looking = false;
  browser.log = [&](const std::string& line) {
    if (line.ends_with("trying again shortly")) ++outcomes;
    if (line == "Looking for trov nodes on this network") looking = true;
  };
  browser.start();
  if (!queue.runUntil([&] { return looking; }, 30s)) return "the browser never became ready";

  // Waits until every attempt started has ended.
  const auto settle = [&] {
    return queue.runUntil([&] { return outcomes == discovery->connections(); }, 30s);
  };
  const auto step = [&](int seconds) {
    for (int i = 0; i < seconds; ++i) {
      queue.advance(1s);
      if (!settle()) return false;
    }
    return true;
  };

  // Three nodes whose port refuses every connection.
  test::Port closed(false);
  for (const char* name : {"A", "B", "C"})
    test::publish(programs, name, closed.number(),
                  {std::string("host=") + name + ".example.com", "port=8443"});
  if (!queue.runUntil(
          [&] {
            return discovery->lists("A", true) && discovery->lists("B", true) &&
                   discovery->lists("C", true) && outcomes == discovery->connections();
          },
          30s))
    return "the three nodes were not seen and tried";

  // Another service comes and goes, a few seconds apart: every change of the
  // result set starts attempts for the unreachable nodes.
  for (int i = 0; i < 4; ++i) {
    if (!step(3)) return "attempts did not end";
    const std::string name = "Printer " + std::to_string(i);
    const pid_t printer = test::publish(programs, name, closed.number(), {"flag"});
    if (!queue.runUntil([&] { return discovery->lists(name); }, 30s)) return name + " not seen";
    if (!settle() || !step(2)) return "attempts did not end";
    programs.stop(printer);
    if (!queue.runUntil([&] { return !discovery->lists(name); }, 30s)) return name + " stayed";
    if (!settle()) return "attempts did not end";
  }

  // Then, for 30 s, each node is tried once per retry: its own, every 10 s.
  const int before = discovery->connections();
  if (!step(30)) return "attempts did not end";
  const int attempts = discovery->connections() - before;
  if (attempts < 6 || attempts > 9)
    return std::to_string(attempts) + " attempts in 30 s for three unreachable nodes";
  return {};
}

TEST(NodeBrowserAvahiTests, UnreachableNodesAreTriedOnceEachPerRetry) {
  const test::Outcome outcome = test::inChild(unreachableNodesAreTriedOnceEachPerRetry);
  if (outcome.rfind(test::skipPrefix, 0) == 0)
    GTEST_SKIP() << outcome.substr(test::skipPrefix.size());
  EXPECT_EQ(outcome, "");
}

}  // namespace
}  // namespace trov
