/*
 * Writes and reads the start of a browser sign-in under the same three keys, with no default for
 * one that is absent when reading.
 */
#include "TrovCore/Service/DeviceSignInAnswers.hpp"

#include "Platform/Json.hpp"

namespace trov {

Json encodeJson(const DeviceBegin& begin) {
  Json j = Json::object();
  json::put(j, "nonce", begin.nonce);
  json::put(j, "url", begin.url);
  json::put(j, "expires_in", begin.expires_in);
  return j;
}

DeviceBegin decodeJson(const Json& j, std::type_identity<DeviceBegin>) {
  return {json::required<std::string>(j, "nonce"), json::required<std::string>(j, "url"),
          json::required<double>(j, "expires_in")};
}

}  // namespace trov
