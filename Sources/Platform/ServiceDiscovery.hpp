#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"

namespace trov {

// Why browsing or a connection is not going well. DNS-SD codes are the
// service-discovery daemon's own (negative); POSIX codes are errno values.
struct DiscoveryError {
  enum class Domain { dnssd, posix };

  // The code a platform uses when policy forbids looking on the local network.
  static constexpr int policyDenied = -65570;

  Domain domain = Domain::dnssd;
  int code = 0;
  std::string description;

  bool operator==(const DiscoveryError&) const = default;
};

// One DNS-SD service instance as seen on one network interface.
struct ServiceEndpoint {
  std::string name;
  std::string type;
  std::string domain;
  int interfaceIndex = 0;
  std::string interfaceName;

  bool operator==(const ServiceEndpoint&) const = default;
};

// A TXT record as a dictionary; a key without "=" has an empty value.
using TxtRecord = std::map<std::string, std::string>;

// One result of browsing; the TXT record is absent until the service has
// been resolved.
struct BrowseResult {
  ServiceEndpoint endpoint;
  std::optional<TxtRecord> txt;

  bool operator==(const BrowseResult&) const = default;
};

// Browses for one service type. After start() the handlers run on the
// discovery's own thread, never two at once; they must not block and must
// not call back into the browser. Destroying it stops browsing: once the
// destructor returns no handler runs again.
class ServiceBrowser {
 public:
  enum class State { setup, ready, waiting, failed, cancelled };
  // `error` accompanies waiting and failed.
  using StateHandler = std::function<void(State, const std::optional<DiscoveryError>& error)>;
  // The whole current set of results on every change (an empty set too).
  using ResultsHandler = std::function<void(const std::vector<BrowseResult>&)>;

  virtual ~ServiceBrowser() = default;
  virtual void start(StateHandler onState, ResultsHandler onResults) = 0;
};

// A plain TCP connection to the address a service endpoint resolves to,
// made only to learn that address; no bytes are exchanged. Handlers run as
// for ServiceBrowser. After cancel() a connection not yet ended reports
// cancelled; destroying it ends it without another report.
class ServiceConnection {
 public:
  enum class State { setup, preparing, ready, waiting, failed, cancelled };
  struct Update {
    State state = State::setup;
    std::optional<DiscoveryError> error;  // with waiting and failed
    // With ready: the address reached, as text (IPv4 dotted, IPv6 in its
    // standard form with "%" and the interface name when link-local).
    std::optional<std::string> remoteHost;
  };
  using Handler = std::function<void(const Update&)>;

  virtual ~ServiceConnection() = default;
  virtual void start(Handler handler) = 0;
  virtual void cancel() = 0;
};

// Makes browsers and connections. A connection that is refused, times out
// or finds no route waits (the service may be reachable later); any other
// trouble fails it.
class ServiceDiscovery {
 public:
  virtual ~ServiceDiscovery() = default;
  // `type` such as "_http._tcp"; the default browse domain.
  virtual std::unique_ptr<ServiceBrowser> browser(const std::string& type) = 0;
  // Gives up with waiting (timed out) after `timeout`.
  virtual std::unique_ptr<ServiceConnection> connection(const ServiceEndpoint& endpoint,
                                                        Duration timeout) = 0;
};

// Over the Avahi daemon on the system bus, on a thread of its own. Without
// a bus or a daemon, browsers wait silently and start once the daemon
// comes; a daemon that refuses a browser fails it.
std::unique_ptr<ServiceDiscovery> makeAvahiDiscovery();

}  // namespace trov
