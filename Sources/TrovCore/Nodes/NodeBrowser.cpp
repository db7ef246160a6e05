#include "TrovCore/Nodes/NodeBrowser.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <vector>

#include "TrovCore/Model/SharedConnection.hpp"

namespace trov {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// An optional sign and one or more digits, nothing else; absent when the
// text is anything else or the number does not fit.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), isDigit)) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string asciiLower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

NodeBrowser::Announcement NodeBrowser::read(const TxtRecord& txt) {
  Announcement announcement;
  if (const auto it = txt.find("host"); it != txt.end()) announcement.host = it->second;
  if (const auto it = txt.find("port"); it != txt.end())
    announcement.port = signedDecimal(it->second).value_or(443);
  if (const auto it = txt.find("api"); it != txt.end()) {
    const std::string value = asciiLower(it->second);
    announcement.api = value == "1" || value == "true" || value == "yes";
  }
  return announcement;
}

// The browser's state. It lives only on the queue: every platform report is
// posted there first, so it needs no lock of its own.
struct NodeBrowser::Core : std::enable_shared_from_this<NodeBrowser::Core> {
  Core(std::shared_ptr<LANRouter> router, MainQueue& queue,
       std::shared_ptr<ServiceDiscovery> discovery, ContainerFolder folder)
      : router(std::move(router)),
        queue(queue),
        discovery(std::move(discovery)),
        folder(std::move(folder)) {}

  // One address attempt. It lives until its answer timer has fired, which
  // happens exactly once; later reports of its connection find it gone.
  struct Attempt {
    std::unique_ptr<ServiceConnection> connection;
    std::optional<bool> outcome;  // set once, by whichever report comes first
    std::string name;
    Announcement announcement;
    Timer answer;
  };

  const std::shared_ptr<LANRouter> router;
  MainQueue& queue;
  const std::shared_ptr<ServiceDiscovery> discovery;
  const ContainerFolder folder;
  Log log;
  OnAllowed onAllowed;
  OnCannotLook onCannotLook;

  std::set<std::string> resolving;       // names with an attempt under way
  std::map<std::string, LANNode> found;  // by service name
  std::vector<BrowseResult> latest;      // the last whole result set
  std::map<std::uint64_t, Attempt> attempts;
  // At most one pending retry per name: each failure would otherwise start
  // a chain of its own, and the chains would add up for as long as the
  // node stays unreachable.
  std::map<std::string, Timer> retries;
  std::uint64_t nextID = 0;

  void say(const std::string& line) const {
    if (log) log(line);
  }
  void allow(bool allowed) const {
    if (onAllowed) onAllowed(allowed);
  }
  void cannotLook(const std::optional<DiscoveryError>& error) const {
    if (onCannotLook) onCannotLook(error ? error->description : std::string());
  }

  void browserState(ServiceBrowser::State state, const std::optional<DiscoveryError>& error) {
    switch (state) {
      case ServiceBrowser::State::ready:
        say("Looking for trov nodes on this network");
        allow(true);
        return;
      case ServiceBrowser::State::waiting:
        if (error && error->domain == DiscoveryError::Domain::dnssd &&
            error->code == DiscoveryError::policyDenied) {
          say("This system is not letting Trov look on this network");
          allow(false);
        } else {
          cannotLook(error);
        }
        return;
      case ServiceBrowser::State::failed:
        say("Node browsing stopped: " + (error ? error->description : std::string()));
        cannotLook(error);
        return;
      case ServiceBrowser::State::setup:
      case ServiceBrowser::State::cancelled:
        return;
    }
  }

  void results(const std::vector<BrowseResult>& set) {
    if (!set.empty()) allow(true);
    handle(set);
  }

  void handle(const std::vector<BrowseResult>& set) {
    latest = set;
    std::set<std::string> present;
    for (const BrowseResult& result : set) {
      const std::string& name = result.endpoint.name;
      // Present before any TXT check: a service without a usable record
      // still keeps a node found earlier under its name.
      present.insert(name);
      if (!result.txt) continue;
      Announcement announcement = read(*result.txt);
      if (announcement.host.empty()) continue;
      if (found.count(name) || resolving.count(name)) continue;
      start(result.endpoint, name, std::move(announcement));
    }

    // A service whose attempt is under way never counts as departed.
    std::vector<std::string> departed;
    for (const auto& [name, node] : found)
      if (!present.count(name)) departed.push_back(name);
    if (departed.empty()) return;
    for (const std::string& name : departed) found.erase(name);
    for (const std::string& name : departed) {
      router->remove(name);
      say("Trov node " + name + " left this network");
    }
    publish();
  }

  // An attempt for a name that has none under way; it takes the place of
  // the name's pending retry, and its own outcome schedules the next.
  void start(const ServiceEndpoint& endpoint, const std::string& name, Announcement announcement) {
    retries.erase(name);
    resolving.insert(name);
    resolve(endpoint, name, std::move(announcement));
  }

  void resolve(const ServiceEndpoint& endpoint, const std::string& name,
               Announcement announcement) {
    const std::weak_ptr<Core> self = weak_from_this();
    const std::uint64_t id = nextID++;
    Attempt& attempt = attempts[id];
    attempt.name = name;
    attempt.announcement = std::move(announcement);
    attempt.connection = discovery->connection(endpoint, toDuration(answerTime));
    MainQueue* q = &queue;
    attempt.connection->start([self, q, id](const ServiceConnection::Update& update) {
      q->post([self, id, update] {
        if (auto core = self.lock()) core->attemptUpdate(id, update);
      });
    });
    attempt.answer = queue.schedule(toDuration(answerTime), [self, id] {
      if (auto core = self.lock()) core->answerTimer(id);
    });
  }

  void attemptUpdate(std::uint64_t id, const ServiceConnection::Update& update) {
    const auto it = attempts.find(id);
    if (it == attempts.end()) return;
    Attempt& attempt = it->second;
    if (attempt.outcome) return;
    using State = ServiceConnection::State;
    const std::string name = attempt.name;
    switch (update.state) {
      case State::ready: {
        attempt.outcome = true;
        attempt.connection->cancel();
        resolving.erase(name);
        // The address keeps a link-local zone: without it nothing could
        // connect to the node.
        if (!update.remoteHost || update.remoteHost->empty()) return;
        const Announcement& a = attempt.announcement;
        const LANNode node{name, a.host, *update.remoteHost, a.port, queue.clock().now(), a.api};
        found[name] = node;
        router->add(node);
        say("Trov node " + name + " is on this network at " + node.ip + ":" +
            std::to_string(node.port) + " for " + node.host + (node.api ? ", with the API" : ""));
        publish();
        return;
      }
      case State::waiting:
        attempt.outcome = false;
        attempt.connection->cancel();
        resolving.erase(name);
        say("Trov node " + name + " is not reachable yet (" +
            (update.error ? update.error->description : std::string()) + "); trying again shortly");
        retryLater(name);
        return;
      case State::failed:
      case State::cancelled:
        attempt.outcome = false;
        resolving.erase(name);
        say("Could not reach trov node " + name + " to learn its address; trying again shortly");
        retryLater(name);
        return;
      case State::setup:
      case State::preparing:
        return;
    }
  }

  void answerTimer(std::uint64_t id) {
    const auto it = attempts.find(id);
    if (it == attempts.end()) return;
    // Ends the attempt whatever happened: its connection goes with it.
    Attempt attempt = std::move(it->second);
    attempts.erase(it);
    if (attempt.outcome) return;
    attempt.connection->cancel();
    resolving.erase(attempt.name);
    say("Trov node " + attempt.name + " did not answer in time; trying again shortly");
    retryLater(attempt.name);
  }

  void retryLater(const std::string& name) {
    if (retries.count(name)) return;
    const std::weak_ptr<Core> self = weak_from_this();
    retries[name] = queue.schedule(toDuration(retryDelay), [self, name] {
      if (auto core = self.lock()) core->retry(name);
    });
  }

  // Tries the one name again, as the remembered result set lists it; the
  // other names keep their own retries.
  void retry(const std::string& name) {
    retries.erase(name);
    if (found.count(name) || resolving.count(name)) return;
    for (const BrowseResult& result : latest) {
      if (result.endpoint.name != name || !result.txt) continue;
      Announcement announcement = read(*result.txt);
      if (announcement.host.empty()) continue;
      start(result.endpoint, name, std::move(announcement));
      return;
    }
  }

  void publish() const {
    LANRouter::save(router->all(), folder ? folder() : SharedStore::folder());
  }
};

NodeBrowser::NodeBrowser(std::shared_ptr<LANRouter> router, MainQueue& queue,
                         std::shared_ptr<ServiceDiscovery> discovery, ContainerFolder folder)
    : core_(std::make_shared<Core>(std::move(router), queue, std::move(discovery),
                                   std::move(folder))) {}

NodeBrowser::~NodeBrowser() = default;

void NodeBrowser::start() {
  if (browser_) return;
  core_->log = log;
  core_->onAllowed = onAllowed;
  core_->onCannotLook = onCannotLook;
  browser_ = core_->discovery->browser(serviceType);
  const std::weak_ptr<Core> self = core_;
  MainQueue* q = &core_->queue;
  browser_->start(
      [self, q](ServiceBrowser::State state, const std::optional<DiscoveryError>& error) {
        q->post([self, state, error] {
          if (auto core = self.lock()) core->browserState(state, error);
        });
      },
      [self, q](const std::vector<BrowseResult>& results) {
        q->post([self, results] {
          if (auto core = self.lock()) core->results(results);
        });
      });
}

void NodeBrowser::stop() {
  browser_.reset();
}

}  // namespace trov
