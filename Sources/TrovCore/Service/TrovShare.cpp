/*
 * Maps share choices to their wire texts and labels, builds the request body and reads the link
 * that comes back. The rawValue() functions hold the wire spellings for both directions: encoding
 * calls them directly, and decoding searches the allCases arrays for the case whose raw value
 * matches. Text that matches no case fails JSON decoding, but gives an empty result from
 * shareAudienceFrom() and shareExpiryFrom().
 */
#include "TrovCore/Service/TrovShare.hpp"

#include "Platform/Json.hpp"

namespace trov {

namespace {

// A case missing from `cases` is not found even if rawValue() can write it, so a new enumerator
// has to be added in both places.
template <class Enum, std::size_t N>
std::optional<Enum> fromRaw(const std::array<Enum, N>& cases, std::string_view raw) {
  for (Enum c : cases) {
    if (rawValue(c) == raw) return c;
  }
  return std::nullopt;
}

template <class Enum, std::size_t N>
Enum decodeRaw(const Json& j, const std::array<Enum, N>& cases, std::string_view what) {
  const auto value = fromRaw(cases, json::decode<std::string>(j));
  if (!value) json::fail("not a " + std::string(what) + ": " + j.get<std::string>());
  return *value;
}

bool hasText(const std::optional<std::string>& text) {
  return text && !text->empty();
}

}  // namespace

std::string_view rawValue(ShareAudience audience) {
  return audience == ShareAudience::domain ? "domain" : "link";
}

std::optional<ShareAudience> shareAudienceFrom(std::string_view raw) {
  return fromRaw(ShareAudiences::allCases, raw);
}

std::string label(ShareAudience audience, const std::string& client) {
  if (audience == ShareAudience::link) return "Anyone with the link";
  return "Everyone at " + (client.empty() ? std::string("your company") : client);
}

std::string_view rawValue(ShareExpiry expiry) {
  switch (expiry) {
    case ShareExpiry::day:
      return "24h";
    case ShareExpiry::week:
      return "7d";
    case ShareExpiry::month:
      return "30d";
    case ShareExpiry::quarter:
      return "90d";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer; it
  // then counts as a week, as in label().
  return "7d";
}

std::optional<ShareExpiry> shareExpiryFrom(std::string_view raw) {
  return fromRaw(ShareExpiries::allCases, raw);
}

std::string_view label(ShareExpiry expiry) {
  switch (expiry) {
    case ShareExpiry::day:
      return "24 hours";
    case ShareExpiry::week:
      return "7 days";
    case ShareExpiry::month:
      return "30 days";
    case ShareExpiry::quarter:
      return "90 days";
  }
  return "7 days";
}

Json encodeJson(ShareAudience audience) {
  return std::string(rawValue(audience));
}
ShareAudience decodeJson(const Json& j, std::type_identity<ShareAudience>) {
  return decodeRaw(j, ShareAudiences::allCases, "share audience");
}
Json encodeJson(ShareExpiry expiry) {
  return std::string(rawValue(expiry));
}
ShareExpiry decodeJson(const Json& j, std::type_identity<ShareExpiry>) {
  return decodeRaw(j, ShareExpiries::allCases, "share expiry");
}

Json shareBody(const ShareRequest& request) {
  Json j = Json::object();
  json::put(j, "paths", request.paths);
  json::put(j, "mode", request.audience);
  json::put(j, "expiry", request.expiry);
  // An expiry without a value is left out by put() itself, but the message is a plain string, so
  // its emptiness has to be tested here.
  if (!request.message.empty()) json::put(j, "message", request.message);
  return j;
}

std::string TrovShare::describe() const {
  // An empty text counts as no expiry, so the sentence cannot end in "runs out ." with nothing
  // named.
  if (hasText(expires)) return "Link copied. It runs out " + *expires + ".";
  return "Link copied.";
}

std::string TrovShare::shortDescribe() const {
  if (hasText(expires)) return "Link copied, runs out " + *expires;
  return "Link copied";
}

Json encodeJson(const TrovShare& share) {
  Json j = Json::object();
  json::put(j, "url", share.url);
  json::put(j, "expires", share.expires);
  json::put(j, "title", share.title);
  json::put(j, "audience", share.audience);
  json::put(j, "expires_at", share.expires_at);
  json::put(j, "share_id", share.share_id);
  return j;
}

TrovShare decodeJson(const Json& j, std::type_identity<TrovShare>) {
  // Filled by position, so the order must follow the fields of the struct: swapping two of the
  // optional texts would still compile and store them under the wrong names.
  return {
      json::required<std::string>(j, "url"),        json::optional<std::string>(j, "expires"),
      json::optional<std::string>(j, "title"),      json::optional<std::string>(j, "audience"),
      json::optional<std::string>(j, "expires_at"), json::optional<std::int64_t>(j, "share_id")};
}

}  // namespace trov
