// The Avahi adapter against real avahi-daemon processes. Each test runs in a
// child process with its own network and mount namespaces (a private /run,
// a private system bus), so nothing reaches the machine's own interfaces
// and nothing outlives the test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ServiceDiscovery.hpp"
#include "Support/AvahiNamespaces.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

using test::enterNamespaces;
using test::findProgram;
using test::inChild;
using test::Outcome;
using test::Port;
using test::Programs;
using test::publish;
using test::readFrom;
using test::skip;
using test::skipPrefix;
using test::startAvahi;
using test::startBus;
using test::writeAll;

// Used for each browser here, and the endpoint found must carry the same type.
const char* const nodeType = "_trov-node._tcp";

// What the adapter reported, for the test thread to wait on.
class Watch {
 public:
  // The handlers keep a pointer to this Watch, so it must outlive whatever calls them. The tests
  // declare it before the browser or connection, which is then destroyed first.
  ServiceBrowser::StateHandler states() {
    return [this](ServiceBrowser::State state, const std::optional<DiscoveryError>& error) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
      if (error) errors_.push_back(*error);
      changed_.notify_all();
    };
  }
  ServiceBrowser::ResultsHandler results() {
    return [this](const std::vector<BrowseResult>& results) {
      std::lock_guard lock(mutex_);
      // A report replaces the list instead of adding to it; that is what lets gone() notice a
      // service by its absence.
      results_ = results;
      changed_.notify_all();
    };
  }
  ServiceConnection::Handler connection() {
    return [this](const ServiceConnection::Update& update) {
      std::lock_guard lock(mutex_);
      // Updates are collected, so a state that was soon followed by another is not lost to a
      // waiting test.
      updates_.push_back(update);
      changed_.notify_all();
    };
  }

  // Looks through all states reported so far, so it also succeeds for one that has already passed.
  bool sawState(ServiceBrowser::State state) {
    return until([&] { return std::count(states_.begin(), states_.end(), state) > 0; });
  }
  // The named result once it carries a TXT record.
  std::optional<BrowseResult> resolved(const std::string& name) {
    // A service can be listed before its TXT record is known, so a result without one does not end
    // the wait. Empty if none came in time.
    std::optional<BrowseResult> found;
    until([&] {
      for (const auto& r : results_)
        if (r.endpoint.name == name && r.txt) found = r;
      return found.has_value();
    });
    return found;
  }
  // Also true for a name that never appeared, so it means something only after resolved() has
  // found that name.
  bool gone(const std::string& name) {
    return until([&] {
      return std::none_of(results_.begin(), results_.end(),
                          [&](const BrowseResult& r) { return r.endpoint.name == name; });
    });
  }
  // The first report after preparing.
  std::optional<ServiceConnection::Update> outcome() {
    // Setup and preparing are steps on the way and are skipped. If several later updates have
    // gathered by the time the wait wakes, the last of them is kept. Empty if there was none in
    // time.
    std::optional<ServiceConnection::Update> found;
    until([&] {
      for (const auto& u : updates_)
        if (u.state != ServiceConnection::State::setup &&
            u.state != ServiceConnection::State::preparing)
          found = u;
      return found.has_value();
    });
    return found;
  }
  // What the browser saw, to explain a result that never came.
  std::string seen() {
    std::lock_guard lock(mutex_);
    std::string text = " (results:";
    for (const auto& r : results_) text += " [" + r.endpoint.name + (r.txt ? " with TXT]" : "]");
    for (const auto& e : errors_) text += " error [" + e.description + "]";
    return text + ")";
  }
  // Listed without the results, for the waits that fail before any service could be found.
  std::string errors() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& e : errors_) text += " [" + e.description + "]";
    return text;
  }

 private:
  // Waits up to 30 seconds and returns what the condition gave last. The condition runs with the
  // mutex held, so it can read the lists directly, but it must not call seen() or errors(): they
  // lock the same mutex, which cannot be locked twice by one thread.
  bool until(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, done);
  }

  // Guards the four lists below, which are filled by the handlers and read by the test thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServiceBrowser::State> states_;
  std::vector<DiscoveryError> errors_;
  std::vector<BrowseResult> results_;
  std::vector<ServiceConnection::Update> updates_;
};

// Connects to a result's endpoint and hands back the outcome.
std::optional<ServiceConnection::Update> connect(ServiceDiscovery& discovery,
                                                 const BrowseResult& result) {
  Watch watch;
  // Declared after the watch, so the connection is gone before the handlers' target is. The caller
  // gets a copy of the update, not a live connection.
  auto connection = discovery.connection(result.endpoint, 6s);
  connection->start(watch.connection());
  return watch.outcome();
}

// An empty outcome is a pass, one that begins with skipPrefix is a skip with its reason, and any
// other text is the failure itself.
void expectOutcome(const Outcome& outcome) {
  if (outcome.rfind(skipPrefix, 0) == 0) GTEST_SKIP() << outcome.substr(skipPrefix.size());
  EXPECT_EQ(outcome, "");
}

TEST(AvahiDiscoveryTests, FindsAServiceWithItsTxtAndProvesItsAddress) {
  // The body runs in another process, where a failed gtest check would be recorded in the wrong
  // memory. That is why it returns its result as text and uses no EXPECT or ASSERT.
  expectOutcome(inChild([]() -> Outcome {
    Programs programs;
    // Has to come first: the bus and the daemon started afterwards belong to the new namespaces
    // only because they inherit them.
    if (Outcome o = enterNamespaces(programs); !o.empty()) return o;
    if (Outcome o = startBus(programs); !o.empty()) return o;

    auto discovery = makeAvahiDiscovery();
    Watch watch;
    auto browser = discovery->browser(nodeType);
    browser->start(watch.states(), watch.results());
    // No daemon yet: the browser waits, and starts once the daemon comes.
    if (!watch.sawState(ServiceBrowser::State::waiting)) return "no wait without a daemon";
    startAvahi(programs, "trov-test-lo", "lo");
    if (!watch.sawState(ServiceBrowser::State::ready))
      return "not ready once the daemon ran:" + watch.errors();

    // Two ports, one that accepts connections and one that does not, so the same advertisement can
    // be tested with and without a node behind it.
    Port open(true), closed(false);
    // The process id is kept for two uses: to say in a failure whether the publisher had ended,
    // and to stop it at the end.
    const pid_t store = publish(programs, "Store Node", open.number(),
                                {"host=node1.example.com", "port=8443", "api=yes"});
    // The entry "flag" has no equals sign; it must still show up in the record, as a key with an
    // empty value.
    publish(programs, "Closed Node", closed.number(), {"host=closed.example.com", "flag"});

    const auto found = watch.resolved("Store Node");
    if (!found)
      return "Store Node was not found" + watch.seen() +
             (programs.ended(store) ? " and its publisher had ended" : "");
    if (found->endpoint.type != nodeType || found->endpoint.interfaceName != "lo")
      return "wrong endpoint: " + found->endpoint.type + " on " + found->endpoint.interfaceName;
    // Compared as a whole, so an extra or missing entry fails as much as a wrong value.
    if (*found->txt != TxtRecord{{"host", "node1.example.com"}, {"port", "8443"}, {"api", "yes"}})
      return "wrong TXT record";

    const auto reached = connect(*discovery, *found);
    if (!reached || reached->state != ServiceConnection::State::ready)
      return "the connection to Store Node was not ready";
    // The service is published on the loopback interface only, so either loopback address will do,
    // depending on which family was reached.
    if (!reached->remoteHost ||
        (*reached->remoteHost != "127.0.0.1" && *reached->remoteHost != "::1"))
      return "unexpected address " + reached->remoteHost.value_or("(none)");
    // Asks the listening side too: a ready state alone would not prove that the connection arrived
    // at this port.
    if (!open.accepted()) return "the node's port saw no connection";

    // Nothing listens: not reachable yet, which is a wait, not a failure.
    const auto shut = watch.resolved("Closed Node");
    if (!shut || shut->txt->at("flag") != "") return "Closed Node was not found with its TXT";
    const auto refused = connect(*discovery, *shut);
    if (!refused || refused->state != ServiceConnection::State::waiting || !refused->error ||
        refused->error->code != ECONNREFUSED)
      return "a refused connection did not wait";

    // Ending the publisher withdraws its service, and the browser has to report that without being
    // asked again.
    programs.stop(store);
    if (!watch.gone("Store Node")) return "Store Node did not leave";
    return {};
  }));
}

TEST(AvahiDiscoveryTests, SeesANodeThatAnotherDaemonPublishesAcrossALink) {
  expectOutcome(inChild([]() -> Outcome {
    Programs programs;
    if (Outcome o = enterNamespaces(programs); !o.empty()) return o;

    // The far side: a second process in namespaces of its own, joined to
    // this one by a veth pair once it has made them.
    int toFar[2], fromFar[2];
    // One pipe for each direction keeps the two sides in step: the far side says "made", the near
    // side creates the link and says "go", and the far side says "published". O_CLOEXEC keeps the
    // programs started by either side from inheriting an end, since a copy held open there would
    // hide that the pipe was closed.
    if (::pipe2(toFar, O_CLOEXEC) != 0 || ::pipe2(fromFar, O_CLOEXEC) != 0) return "pipe failed";
    const pid_t far = ::fork();
    if (far == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(toFar[1]);
      ::close(fromFar[0]);
      Programs farPrograms;
      // A second set of namespaces, so that the far side has its own network and bus and can be
      // reached only through the link.
      Outcome o = enterNamespaces(farPrograms);
      // Sent only after the namespaces exist, because the near side uses this process id to place
      // its end of the link in them. After a failure the reason is sent instead, and the near side
      // returns it as its outcome.
      writeAll(fromFar[1], o.empty() ? "made\n" : o + "\n");
      if (!o.empty()) ::_exit(0);
      // Until "go" arrives there is no trov-far to set up. Nothing read means that the near side
      // gave up or took too long, so the far side leaves quietly.
      if (readFrom(toFar[0], 30s, true).empty()) ::_exit(0);
      const std::string ip = *findProgram("ip");
      // Only the link-local IPv6 address the kernel gives the link: the
      // address found must carry its zone to be reachable at all.
      if (farPrograms.run({ip, "link", "set", "trov-far", "up"}) != 0) {
        writeAll(fromFar[1], "cannot set up the far end\n");
        ::_exit(0);
      }
      if (Outcome bus = startBus(farPrograms); !bus.empty()) {
        writeAll(fromFar[1], bus + "\n");
        ::_exit(0);
      }
      startAvahi(farPrograms, "trov-test-far", "trov-far");
      // avahi-publish gives up without a running daemon: wait for it first.
      auto farDiscovery = makeAvahiDiscovery();
      Watch farWatch;
      auto farBrowser = farDiscovery->browser(nodeType);
      farBrowser->start(farWatch.states(), farWatch.results());
      // The browser is used here only as a sign that the far daemon is running; its results are
      // not looked at.
      if (!farWatch.sawState(ServiceBrowser::State::ready)) {
        writeAll(fromFar[1], "the far daemon did not start\n");
        ::_exit(0);
      }
      Port open(true);
      publish(farPrograms, "Far Node", open.number(), {"host=far.example.com", "port=8443"});
      writeAll(fromFar[1], "published\n");
      // Stays here so that the node remains published and its port open while the near side looks
      // for them.
      readFrom(toFar[0], 120s);  // until the near side closes the pipe
      ::_exit(0);
    }
    ::close(toFar[0]);
    ::close(fromFar[1]);
    struct CloseOnExit {
      int fd;
      pid_t pid;
      // Runs on every return below. The pipe is closed first, which ends the far side's last read;
      // waiting first would hold the test until that read timed out.
      ~CloseOnExit() {
        ::close(fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    } farEnds{toFar[1], far};

    const std::string made = readFrom(fromFar[0], 30s, true);
    // Nothing read is worded here; any other text is the far side's own reason, which may also be
    // a request to skip.
    if (made != "made\n") return made.empty() ? "the far side did not start" : made;
    const std::string ip = *findProgram("ip");
    // Creates both ends in one step and puts trov-far straight into the network namespace of the
    // far process, where it must have been created before "go" is sent.
    if (programs.run({ip, "link", "add", "trov-near", "type", "veth", "peer", "name", "trov-far",
                      "netns", std::to_string(far)}) != 0)
      return skip("this kernel cannot make a veth pair");
    if (programs.run({ip, "link", "set", "trov-near", "up"}) != 0)
      return "cannot set up the near end";
    writeAll(toFar[1], "go\n");
    if (Outcome o = startBus(programs); !o.empty()) return o;
    startAvahi(programs, "trov-test-near", "trov-near");

    auto discovery = makeAvahiDiscovery();
    Watch watch;
    auto browser = discovery->browser(nodeType);
    browser->start(watch.states(), watch.results());
    if (!watch.sawState(ServiceBrowser::State::ready)) return "not ready:" + watch.errors();

    const auto found = watch.resolved("Far Node");
    // The short read picks up whatever the far side has already said, such as "published" or the
    // reason it stopped, to show which side to look at.
    if (!found) return "Far Node was not seen; far side said: " + readFrom(fromFar[0], 100ms);
    if (found->endpoint.interfaceName != "trov-near") return "seen on the wrong interface";
    if (found->txt->at("host") != "far.example.com") return "wrong TXT record";

    const auto reached = connect(*discovery, *found);
    if (!reached || reached->state != ServiceConnection::State::ready || !reached->remoteHost)
      return "the connection to Far Node was not ready";
    const std::string& host = *reached->remoteHost;
    // A link-local address means nothing without the interface it belongs to, and that is the near
    // one: an address like fe80::1%trov-near passes, while fe80::1 alone or with %trov-far does
    // not.
    if (host.rfind("fe80:", 0) != 0 || !host.ends_with("%trov-near"))
      return "unexpected address " + host;
    ::close(fromFar[0]);
    return {};
  }));
}

}  // namespace
}  // namespace trov
