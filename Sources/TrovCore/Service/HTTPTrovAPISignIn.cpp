// The device sign-in requests: the only ones sent without the device token.

#include "Platform/Json.hpp"
#include "Platform/UrlReference.hpp"
#include "TrovCore/Service/AnswerReading.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov {

// Signing in runs either through claim, which trades a code for a token in one request, or through
// beginDeviceSignIn followed by repeated calls of pollDeviceSignIn with a nonce. All three pass
// false for the device token, since there is none yet. Both ways end in a DeviceClaim; nothing
// here stores it, so keeping the token is up to the caller.
DeviceClaim HTTPTrovAPI::claim(const std::string& code, const std::string& deviceName,
                               std::stop_token stop) {
  const auto a = send("POST", "/api/device/claim",
                      Json{{"code", code}, {"device_name", deviceName}}, false, stop);
  if (a.status != 200) throw serverErrorFor(a.status, a.body);
  return answer::decode<DeviceClaim>(a.body, "claim did not return a token");
}

DeviceBegin HTTPTrovAPI::beginDeviceSignIn(const std::string& deviceName, std::stop_token stop) {
  const auto a = send("POST", "/api/device/begin", Json{{"device_name", deviceName}}, false, stop);
  if (!answer::statusIn(a.status, {200, 201})) throw serverErrorFor(a.status, a.body);
  return answer::decode<DeviceBegin>(a.body, "device begin did not return a nonce and a url");
}

DevicePoll HTTPTrovAPI::pollDeviceSignIn(const std::string& nonce, std::stop_token stop) {
  Answer a;
  try {
    // The nonce is the service's, but it travels as one path segment so
    // that no text in it can point the poll elsewhere.
    a = send("GET", "/api/device/poll/" + pathSegmentEncoded(nonce), std::nullopt, false, stop);
  } catch (const TrovAPIError& e) {
    // A lost connection is an outcome of this one poll, not the end of the sign-in, so the caller
    // can poll again. Other kinds of error still throw.
    if (e.kind() == TrovAPIError::Kind::transport) return {DevicePoll::Unreachable{}};
    throw;
  }
  // 429, 404 and 410 must be sorted out before the general check, which would throw for them.
  if (a.status == 429) return {DevicePoll::SlowDown{}};
  if (a.status == 404 || a.status == 410) return {DevicePoll::Expired{}};
  if (a.status != 200) throw serverErrorFor(a.status, a.body);

  struct R {
    std::string state;
    std::optional<std::string> token, clientName, client, email, deviceName;
  };
  const auto r = answer::tryRead(a.body, [](const Json& j) {
    return R{json::required<std::string>(j, "state"),
             json::optional<std::string>(j, "token"),
             json::optional<std::string>(j, "client_name"),
             json::optional<std::string>(j, "client"),
             json::optional<std::string>(j, "email"),
             json::optional<std::string>(j, "device_name")};
  });
  if (!r) throw TrovAPIError::badResponse("device poll");
  if (r->state == "connected") {
    if (!r->token) throw TrovAPIError::badResponse("connected without a token");
    // "client_name" wins over "client", even when it is empty; with neither, the name is "".
    DeviceClaim claim{*r->token, r->clientName ? *r->clientName : r->client.value_or(""),
                      r->email.value_or("")};
    return {DevicePoll::Connected{std::move(claim), r->deviceName}};
  }
  if (r->state == "refused") return {DevicePoll::Refused{}};
  if (r->state == "expired") return {DevicePoll::Expired{}};
  // Any state word not handled above counts as still pending, so a new word from the service does
  // not break off the sign-in.
  return {DevicePoll::Pending{}};
}

}  // namespace trov
