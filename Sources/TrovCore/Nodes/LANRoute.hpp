#pragma once

#include <cstdint>
#include <string>

namespace trov {

// How one request goes through one node.
struct LANRoute {
  // The requested URL with the node's address and port in place of its host
  // and port; always https. Only its path and query reach the wire.
  std::string url;
  std::string ip;  // where to connect (an IPv6 zone is kept)
  std::int64_t port = 0;
  // The node's host as stored: TLS server name, certificate name, Host line.
  std::string host;
  // The requested path with escapes resolved and a trailing slash dropped;
  // plays no part in the request.
  std::string path;

  bool operator==(const LANRoute&) const = default;

  // The request line's target: the path as `url` holds it ("/" when empty),
  // then "?" and the query when there is a non-empty one; never a fragment.
  std::string requestTarget() const;
};

}  // namespace trov
