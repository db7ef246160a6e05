#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trov {

// An absolute URL taken apart and put together again (libcurl's URL
// parser). Parts are kept as the URL holds them: the path and query stay
// percent-encoded, and the path is never normalised ("/a/../b" stays).
struct UrlComponents {
  std::string scheme;  // lower-cased
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;                   // IPv6 without brackets
  std::optional<std::string> zoneId;  // an IPv6 scope ("eth0"), without the "%"
  std::optional<long> port;
  std::string path;                     // "/" when the URL has none
  std::optional<std::string> query;     // without "?"; an empty query is none
  std::optional<std::string> fragment;  // without "#"

  // Any scheme is taken apart; a URL without scheme or host gives nothing.
  static std::optional<UrlComponents> parse(std::string_view url);

  // The URL text, or nothing when the parts do not make one (a bad port, a
  // host that is not a host). An IPv6 host gets its brackets here.
  std::optional<std::string> string() const;
};

// Whether the host is an IPv4 or IPv6 address rather than a name; an IPv6
// address may come in brackets and with a zone ("[fe80::1%eth0]").
bool isIPAddress(std::string_view host);

// Percent escapes resolved ("%20" → " "); a "%" not followed by two
// hexadecimal digits stays as it is.
std::string percentDecoded(std::string_view text);

}  // namespace trov
