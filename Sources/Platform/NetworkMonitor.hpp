#pragma once

#include <functional>
#include <memory>
#include <vector>

namespace trov {

// The state of the way out to the network.
enum class PathStatus {
  satisfied,           // there is a way out
  unsatisfied,         // there is none
  requiresConnection,  // one could be made on demand
};

// Watches whether the machine can reach the network. After start() the
// handler gets the current status once and then every change, on a thread
// of the monitor's own; it must not block. cancel() stops the updates: once
// it returns, the handler is not called again.
class NetworkMonitor {
 public:
  using Handler = std::function<void(PathStatus)>;
  virtual ~NetworkMonitor() = default;
  virtual void start(Handler handler) = 0;
  virtual void cancel() = 0;
};

// One route of the kernel's main routing table, as far as the decision
// below needs it.
struct RouteSummary {
  int family = 0;         // AF_INET or AF_INET6
  int prefixLength = 0;   // 0 for a default route
  bool isUnicast = true;  // false for unreachable, blackhole, prohibit …
};

// The rule of the Linux monitor: a unicast default route of either family
// means satisfied; none means unsatisfied.
PathStatus pathStatusFor(const std::vector<RouteSummary>& routes);

// The Linux monitor: listens to the kernel's route and link changes over
// netlink and tells the status whenever it changes. When netlink cannot be
// opened it says satisfied once, so nothing waits on a watch that cannot
// work.
std::unique_ptr<NetworkMonitor> makeNetlinkMonitor();

}  // namespace trov
