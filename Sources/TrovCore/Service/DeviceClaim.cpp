/*
 * Converts a device claim to and from JSON, writing one fixed set of keys but accepting an
 * alternative key for the name when reading.
 */
#include "TrovCore/Service/DeviceClaim.hpp"

#include "Platform/Json.hpp"

namespace trov {

Json encodeJson(const DeviceClaim& claim) {
  Json j = Json::object();
  json::put(j, "token", claim.token);
  json::put(j, "client_name", claim.client_name);
  json::put(j, "email", claim.email);
  return j;
}

DeviceClaim decodeJson(const Json& j, std::type_identity<DeviceClaim>) {
  DeviceClaim claim;
  claim.token = json::required<std::string>(j, "token");
  auto clientName = json::optional<std::string>(j, "client_name");
  auto client = json::optional<std::string>(j, "client");
  // The test is for presence, not content: an empty "client_name" stays empty even when "client"
  // has text.
  claim.client_name = clientName ? *clientName : client.value_or("");
  claim.email = json::optional<std::string>(j, "email").value_or("");
  return claim;
}

}  // namespace trov
