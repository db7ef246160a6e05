#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "TrovCore/Nodes/LANNode.hpp"
#include "TrovCore/Nodes/LANRoute.hpp"

namespace trov {

// Which office-network nodes exist and whether one may carry a request now.
// Keys are host names lower-cased without regard to locale; penalties and
// probe marks belong to the host name, not to the node, and live only in
// this router's memory. It never reads the clock: every rule that depends
// on time takes `now`. Every operation may be called from any thread.
class LANRouter {
 public:
  using OnChange = std::function<void(std::vector<LANNode>)>;

  static constexpr const char* fileName = "lan-nodes.json";

  // Keys the nodes (of several with one host, the last stays); no onChange.
  explicit LANRouter(const std::vector<LANNode>& nodes = {});
  LANRouter(const LANRouter&) = delete;
  LANRouter& operator=(const LANRouter&) = delete;

  // Every known node in name order (code-point order of the composed names).
  std::vector<LANNode> all() const;

  // Replace the whole set / store one node under its host / drop every node
  // of that name. Each then calls onChange with the new list in name order,
  // on the calling thread and outside the lock (remove also when nothing
  // was dropped).
  void update(const std::vector<LANNode>& nodes);
  void add(const LANNode& node);
  void remove(std::string_view name);

  // A route for an https URL whose host is a known node without a running
  // penalty; the node's api flag plays no part.
  std::optional<LANRoute> route(std::string_view url, Date now) const;

  // Keeps the host out of routing until now + penalty, replacing any
  // earlier moment (also with an earlier one). The host need not be a node.
  void markBad(std::string_view host, Date now);
  // Penalised while the stored moment is strictly later than now.
  bool isBad(std::string_view host, Date now) const;

  // The first node in name order that serves the API and is not penalised.
  std::optional<LANNode> apiNode(Date now) const;

  // A route that sends an https service URL to apiNode(now). Only when that
  // node's host lies within the registrable domain of the URL's host (the
  // public-suffix rule, without regard to case): a node's host comes
  // unproven from the network and its certificate shows only that it owns
  // that name, so a node outside the service's domain never sees the token.
  std::optional<LANRoute> apiRoute(std::string_view url, Date now) const;

  bool isAPIVerified(std::string_view host) const;
  void setAPIVerified(std::string_view host);

  Seconds penalty() const;  // 60 s unless changed
  void setPenalty(Seconds penalty);
  // Set once by the owner before anything changes the node set.
  void setOnChange(OnChange onChange);

  // Writes the node list into `folder` (created when missing) as one JSON
  // array, replacing the file atomically. No folder: nothing is written.
  // Reports nothing: a failure leaves the old file in place.
  static void save(const std::vector<LANNode>& nodes,
                   const std::optional<std::filesystem::path>& folder);
  // The listed nodes seen less than maxAge before now, in file order. The
  // file is taken whole or not at all: any problem gives an empty list.
  static std::vector<LANNode> load(const std::optional<std::filesystem::path>& folder, Date now,
                                   Seconds maxAge);

 private:
  // The node list in name order; also brings apiNodes_ up to date, so
  // every change of the node set goes through it.
  std::vector<LANNode> sortedLocked();
  bool isBadLocked(const std::string& key, Date now) const;
  void changed(std::vector<LANNode> list);

  mutable std::mutex lock_;
  std::map<std::string, LANNode> nodes_;
  std::map<std::string, Date> badUntil_;
  std::set<std::string> apiVerified_;
  // The nodes that serve the API, in name order, with their keys: the
  // route check asks for them before every service call, and sorting by
  // composed names costs more than the call's own set-up.
  std::vector<std::pair<std::string, LANNode>> apiNodes_;
  Seconds penalty_{60.0};
  OnChange onChange_;
};

}  // namespace trov
