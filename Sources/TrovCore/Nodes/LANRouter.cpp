/*
 * Keeps the known nodes by host and turns a requested URL into a route through one of them, either
 * the node of that very host or the first usable API node in the service's domain. Changes to the
 * node set rebuild the API list under the lock and then report the new list outside it. Penalties
 * and verified marks are kept apart from the nodes, so they outlast a node's removal and return.
 * Saving and loading are static and touch none of this state.
 */
#include "TrovCore/Nodes/LANRouter.hpp"

#include <algorithm>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Platform/PublicSuffix.hpp"
#include "Platform/UnicodeText.hpp"
#include "Platform/UrlComponents.hpp"

namespace trov {

namespace {

// Nodes, penalties and verified marks must all be keyed through this one folding, or a host marked
// in one spelling would be missed in another.
std::string keyOf(std::string_view host) {
  return unicodeLowercased(host);
}

// The URL taken apart when it is an https URL with a host.
std::optional<UrlComponents> httpsParts(std::string_view url) {
  auto parts = UrlComponents::parse(url);
  if (!parts || unicodeLowercased(parts->scheme) != "https" || parts->host.empty())
    return std::nullopt;
  return parts;
}

// The URL sent to the node: its address and port in place of the host and
// port, everything else as requested.
std::optional<LANRoute> routeThrough(const LANNode& node, UrlComponents parts) {
  const std::string requestedPath = parts.path;
  parts.scheme = "https";
  parts.host = node.ip;
  // A zone in the requested URL must not end up on the node's address.
  parts.zoneId.reset();
  // "fe80::1%en0" becomes host "fe80::1" with zone "en0"; the URL holds the two apart, while the
  // route's ip keeps them together.
  if (const auto zone = node.ip.find('%'); zone != std::string::npos) {
    parts.host = node.ip.substr(0, zone);
    parts.zoneId = node.ip.substr(zone + 1);
  }
  parts.port = node.port;
  const auto url = parts.string();
  if (!url) return std::nullopt;
  std::string path = percentDecoded(requestedPath);
  // "/a/b/" becomes "/a/b", while "/" stays as it is.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  return LANRoute{*url, node.ip, node.port, node.host, path};
}

// Whether `host` is the domain or a name under it (case already folded).
bool liesWithin(std::string host, const std::string& domain) {
  while (!host.empty() && host.back() == '.') host.pop_back();
  // For the domain "example.com", "node.example.com" has a dot at 16 - 11 - 1 = 4 and lies within;
  // "badexample.com" has a "d" at 2 and does not. Comparing the ending alone would accept both.
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

bool nameOrder(const LANNode& a, const LANNode& b) {
  return canonicalForm(a.name) < canonicalForm(b.name);
}

}  // namespace

LANRouter::LANRouter(const std::vector<LANNode>& nodes) {
  for (const auto& node : nodes) nodes_.insert_or_assign(keyOf(node.host), node);
  // Called only to fill apiNodes_; the list it returns is not needed. No lock is taken because no
  // other thread can know the router yet.
  sortedLocked();
}

// The caller holds lock_ and has already changed nodes_.
std::vector<LANNode> LANRouter::sortedLocked() {
  std::vector<LANNode> list;
  list.reserve(nodes_.size());
  for (const auto& [key, node] : nodes_) list.push_back(node);
  // Nodes with equal names stay in the host order of the map, so the choice of API node does not
  // vary between rebuilds.
  std::stable_sort(list.begin(), list.end(), nameOrder);
  apiNodes_.clear();
  for (const auto& node : list) {
    if (node.api) apiNodes_.emplace_back(keyOf(node.host), node);
  }
  return list;
}

std::vector<LANNode> LANRouter::all() const {
  std::lock_guard guard(lock_);
  std::vector<LANNode> list;
  list.reserve(nodes_.size());
  for (const auto& [key, node] : nodes_) list.push_back(node);
  // Sorted here again because sortedLocked also rewrites apiNodes_, which a const method cannot
  // do.
  std::stable_sort(list.begin(), list.end(), nameOrder);
  return list;
}

void LANRouter::changed(std::vector<LANNode> list) {
  OnChange callback;
  {
    std::lock_guard guard(lock_);
    // The callback is copied under the lock and run without it. The mutex is not recursive, so a
    // callback that asks the router anything would otherwise deadlock.
    callback = onChange_;
  }
  if (callback) callback(std::move(list));
}

void LANRouter::update(const std::vector<LANNode>& nodes) {
  std::vector<LANNode> list;
  {
    std::lock_guard guard(lock_);
    nodes_.clear();
    for (const auto& node : nodes) nodes_.insert_or_assign(keyOf(node.host), node);
    list = sortedLocked();
  }
  changed(std::move(list));
}

void LANRouter::add(const LANNode& node) {
  std::vector<LANNode> list;
  {
    std::lock_guard guard(lock_);
    nodes_.insert_or_assign(keyOf(node.host), node);
    list = sortedLocked();
  }
  changed(std::move(list));
}

void LANRouter::remove(std::string_view name) {
  const std::string wanted = canonicalForm(name);
  std::vector<LANNode> list;
  {
    std::lock_guard guard(lock_);
    // Names are compared in canonical form, so a name spelled with composed or with combining
    // accents matches either way. Several hosts may share the name, and all of them go.
    std::erase_if(nodes_,
                  [&](const auto& entry) { return canonicalForm(entry.second.name) == wanted; });
    list = sortedLocked();
  }
  changed(std::move(list));
}

bool LANRouter::isBadLocked(const std::string& key, Date now) const {
  const auto it = badUntil_.find(key);
  // Marked at 100 s with a penalty of 60 s, a host is bad at 159 s and free at 160 s. An expired
  // moment stays in the map and merely stops counting.
  return it != badUntil_.end() && it->second > now;
}

std::optional<LANRoute> LANRouter::route(std::string_view url, Date now) const {
  auto parts = httpsParts(url);
  if (!parts) return std::nullopt;
  const std::string key = keyOf(parts->host);
  std::lock_guard guard(lock_);
  const auto it = nodes_.find(key);
  if (it == nodes_.end() || isBadLocked(key, now)) return std::nullopt;
  return routeThrough(it->second, std::move(*parts));
}

void LANRouter::markBad(std::string_view host, Date now) {
  std::lock_guard guard(lock_);
  // The end is fixed with the penalty in force now; a later setPenalty does not move it.
  badUntil_.insert_or_assign(keyOf(host), now + toDuration(penalty_));
}

bool LANRouter::isBad(std::string_view host, Date now) const {
  std::lock_guard guard(lock_);
  return isBadLocked(keyOf(host), now);
}

std::optional<LANNode> LANRouter::apiNode(Date now) const {
  std::lock_guard guard(lock_);
  for (const auto& [key, node] : apiNodes_) {
    if (!isBadLocked(key, now)) return node;
  }
  return std::nullopt;
}

std::optional<LANRoute> LANRouter::apiRoute(std::string_view url, Date now) const {
  // Asked before every service call: without an API node the URL is not
  // even taken apart.
  const auto node = apiNode(now);
  // apiNode has taken and released the lock by itself and returned a copy, so the rest works on a
  // node that no other thread can change. Holding the lock around that call would deadlock.
  if (!node) return std::nullopt;
  auto parts = httpsParts(url);
  if (!parts) return std::nullopt;
  const auto domain = registrableDomain(parts->host);
  // A URL for "api.example.com" may go through "node.example.com" but not through
  // "node.example.org". A host without a registrable domain gets no route.
  if (!domain || !liesWithin(keyOf(node->host), *domain)) return std::nullopt;
  return routeThrough(*node, std::move(*parts));
}

bool LANRouter::isAPIVerified(std::string_view host) const {
  std::lock_guard guard(lock_);
  return apiVerified_.contains(keyOf(host));
}

void LANRouter::setAPIVerified(std::string_view host) {
  std::lock_guard guard(lock_);
  // No method takes the mark back, not even when the node is removed or the whole set replaced.
  apiVerified_.insert(keyOf(host));
}

Seconds LANRouter::penalty() const {
  std::lock_guard guard(lock_);
  return penalty_;
}

void LANRouter::setPenalty(Seconds penalty) {
  std::lock_guard guard(lock_);
  penalty_ = penalty;
}

void LANRouter::setOnChange(OnChange onChange) {
  std::lock_guard guard(lock_);
  onChange_ = std::move(onChange);
}

void LANRouter::save(const std::vector<LANNode>& nodes,
                     const std::optional<std::filesystem::path>& folder) {
  if (!folder) return;
  try {
    createFolder(*folder);
  } catch (const std::exception&) {
    // The write below is still tried and fails on its own if it must.
  }
  std::string text;
  try {
    // The text is complete before the file is touched, so a failure here costs nothing already
    // stored.
    text = json::dump(json::encode(nodes), true);
  } catch (const std::exception&) {
    return;  // a name that is not UTF-8 cannot be written; keep the old list
  }
  try {
    writeFileAtomically(*folder / fileName, text);
  } catch (const FileError&) {
    // Readers keep the old list, which ages out on its own.
  }
}

std::vector<LANNode> LANRouter::load(const std::optional<std::filesystem::path>& folder, Date now,
                                     Seconds maxAge) {
  if (!folder) return {};
  const auto text = readFile(*folder / fileName);
  if (!text) return {};
  std::vector<LANNode> nodes;
  try {
    nodes = json::decode<std::vector<LANNode>>(json::parse(*text));
  } catch (const JsonDecodeError&) {
    return {};
  }
  // In floating seconds: the difference of two far-apart Dates overflows
  // their integer ticks, and a wrapped age would make an ancient node fresh.
  const auto age = [&](const LANNode& node) {
    return Seconds(now.time_since_epoch()) - Seconds(node.seen.time_since_epoch());
  };
  // A node exactly maxAge old is dropped. One seen later than `now`, as after the clock was set
  // back, has a negative age and is kept.
  std::erase_if(nodes, [&](const LANNode& node) { return age(node) >= maxAge; });
  return nodes;
}

}  // namespace trov
