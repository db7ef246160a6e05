/*
 * Converts one discovered node to and from the JSON form in which LANRouter saves and loads its
 * list.
 */
#include "TrovCore/Nodes/LANNode.hpp"

#include "Platform/Json.hpp"

namespace trov {

Json encodeJson(const LANNode& node) {
  Json j = Json::object();
  json::put(j, "name", node.name);
  json::put(j, "host", node.host);
  json::put(j, "ip", node.ip);
  json::put(j, "port", node.port);
  json::putDate(j, "seen", node.seen, json::DateForm::iso8601);
  json::put(j, "api", node.api);
  return j;
}

LANNode decodeJson(const Json& j, std::type_identity<LANNode>) {
  LANNode node;
  // Every key but `api` must be there: one incomplete node makes the whole list undecodable, and
  // LANRouter::load then returns none.
  node.name = json::required<std::string>(j, "name");
  node.host = json::required<std::string>(j, "host");
  node.ip = json::required<std::string>(j, "ip");
  node.port = json::required<std::int64_t>(j, "port");
  node.seen = json::requiredDate(j, "seen", json::DateForm::iso8601);
  node.api = json::optional<bool>(j, "api").value_or(false);
  return node;
}

}  // namespace trov
