#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Platform/JsonFwd.hpp"

namespace trov {

// Who can open a share link.
enum class ShareAudience { link, domain };

struct ShareAudiences {
  static constexpr std::array<ShareAudience, 2> allCases{ShareAudience::link,
                                                         ShareAudience::domain};
};

std::string_view rawValue(ShareAudience audience);
// Exact and case-sensitive; nothing for any other text.
std::optional<ShareAudience> shareAudienceFrom(std::string_view raw);
// "Anyone with the link", or "Everyone at " and the client's name.
std::string label(ShareAudience audience, const std::string& client);

// How long a share link lives.
enum class ShareExpiry { day, week, month, quarter };

struct ShareExpiries {
  static constexpr std::array<ShareExpiry, 4> allCases{ShareExpiry::day, ShareExpiry::week,
                                                       ShareExpiry::month, ShareExpiry::quarter};
  // What a new share window starts on.
  static constexpr ShareExpiry trovDefault = ShareExpiry::week;
};

std::string_view rawValue(ShareExpiry expiry);  // "24h", "7d", "30d", "90d"
std::optional<ShareExpiry> shareExpiryFrom(std::string_view raw);
std::string_view label(ShareExpiry expiry);  // "24 hours", "7 days", ...

Json encodeJson(ShareAudience audience);
ShareAudience decodeJson(const Json& j, std::type_identity<ShareAudience>);
Json encodeJson(ShareExpiry expiry);
ShareExpiry decodeJson(const Json& j, std::type_identity<ShareExpiry>);

// What the person asks a share link for.
struct ShareRequest {
  std::vector<std::string> paths{};
  ShareAudience audience = ShareAudience::link;
  std::optional<ShareExpiry> expiry{};
  std::string message{};  // empty for none

  bool operator==(const ShareRequest&) const = default;
};

// The share request's body: "paths", "mode", and "expiry" and "message" only
// when they have a value.
Json shareBody(const ShareRequest& request);

// The link the service made. The field names are the wire keys.
struct TrovShare {
  std::string url{};
  std::optional<std::string> expires{};
  std::optional<std::string> title{};
  std::optional<std::string> audience{};
  std::optional<std::string> expires_at{};
  std::optional<std::int64_t> share_id{};

  // "Link copied. It runs out <expires>." / "Link copied."
  std::string describe() const;
  // "Link copied, runs out <expires>" / "Link copied"
  std::string shortDescribe() const;

  bool operator==(const TrovShare&) const = default;
};

Json encodeJson(const TrovShare& share);
TrovShare decodeJson(const Json& j, std::type_identity<TrovShare>);

}  // namespace trov
