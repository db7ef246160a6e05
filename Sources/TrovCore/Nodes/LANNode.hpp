#pragma once

#include <cstdint>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/JsonFwd.hpp"

namespace trov {

// One node on the office network, as discovery resolved it.
struct LANNode {
  std::string name;  // the node's Bonjour service name
  // TLS server name, certificate name and Host line of every request to the
  // node; lower-cased, the key under which the router keeps it.
  std::string host;
  std::string ip;  // the resolved address (IPv4, or IPv6 with any zone kept)
  std::int64_t port = 443;
  Date seen;         // when discovery last resolved the node
  bool api = false;  // whether the node also serves the service API

  bool operator==(const LANNode&) const = default;
};

// The node list's form: `seen` in ISO 8601 with whole seconds, `api`
// optional on reading (absent or null is false).
Json encodeJson(const LANNode& node);
LANNode decodeJson(const Json& j, std::type_identity<LANNode>);

}  // namespace trov
