/*
 * Builds the target of the HTTP request line from the route's URL, with "/" for a URL that cannot
 * be parsed.
 */
#include "TrovCore/Nodes/LANRoute.hpp"

#include "Platform/UrlComponents.hpp"

namespace trov {

std::string LANRoute::requestTarget() const {
  const auto parts = UrlComponents::parse(url);
  if (!parts) return "/";
  std::string target = parts->path.empty() ? "/" : parts->path;
  if (parts->query && !parts->query->empty()) target += "?" + *parts->query;
  return target;
}

}  // namespace trov
