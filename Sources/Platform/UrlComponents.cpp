/*
 * Takes URLs apart with libcurl and joins them again by hand, with helpers for IP addresses and
 * percent escapes. parse() loads the text into a temporary handle and copies each part out
 * undecoded. string() goes the other way: it refuses parts holding a character that would end them
 * early, joins the rest and runs the result through parse() as a last test. Failure shows as an
 * empty optional.
 */
#include "Platform/UrlComponents.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "Platform/CurlHandles.hpp"

namespace trov {

namespace {

// An absent part comes back from libcurl as an error code, so "not there" and "could not be read"
// both give nothing. The raw pointer is wrapped before the code is looked at, so both returns
// leave it with an owner.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(url, which, &raw, 0);
  const CurlText value(raw);
  if (code != CURLUE_OK || !value) return std::nullopt;
  return std::string(value.get());
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<UrlComponents> UrlComponents::parse(std::string_view text) {
  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  const std::string owned(text);
  // The path as written (no dot-segment folding); schemes curl does not
  // speak are still taken apart so that callers can refuse them by name.
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;

  UrlComponents c;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  c.scheme = *scheme;
  c.host = *host;
  // libcurl gives an IPv6 host in brackets: "[::1]" is stored as "::1", and string() puts the
  // brackets back.
  if (c.host.size() > 2 && c.host.front() == '[' && c.host.back() == ']')
    c.host = c.host.substr(1, c.host.size() - 2);
  c.user = part(url.get(), CURLUPART_USER);
  c.password = part(url.get(), CURLUPART_PASSWORD);
  c.zoneId = part(url.get(), CURLUPART_ZONEID);
  if (auto port = part(url.get(), CURLUPART_PORT)) c.port = std::stol(*port);
  c.path = part(url.get(), CURLUPART_PATH).value_or("/");
  c.query = part(url.get(), CURLUPART_QUERY);
  c.fragment = part(url.get(), CURLUPART_FRAGMENT);
  return c;
}

std::optional<std::string> UrlComponents::string() const {
  // Put together by hand: libcurl would rewrite percent escapes on the way.
  const auto clean = [](std::string_view text, std::string_view forbidden) {
    return std::none_of(text.begin(), text.end(), [&](char c) {
      return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
             forbidden.find(c) != std::string_view::npos;
    });
  };
  // ":" is allowed in the host for IPv6, and in the password because only the first colon ends the
  // user name.
  if (scheme.empty() || !clean(scheme, ":/?#[]@") || host.empty() || !clean(host, "/?#[]@%") ||
      (zoneId && (zoneId->empty() || !clean(*zoneId, "/?#[]@%"))) ||
      (port && (*port < 0 || *port > 65535)) || !clean(path, "?#") ||
      (!path.empty() && path.front() != '/') || (query && !clean(*query, "#")) ||
      (fragment && !clean(*fragment, "")) || (user && !clean(*user, ":/?#[]@")) ||
      (password && !clean(*password, "/?#[]@")))
    return std::nullopt;
  const bool v6 = host.find(':') != std::string::npos;
  if (zoneId && !v6) return std::nullopt;
  std::string text = scheme + "://";
  if (user) {
    text += *user;
    if (password) text += ":" + *password;
    text += "@";
  }
  // The "%" before a zone must itself be escaped in a URL: host "fe80::1" with zone "eth0" gives
  // "[fe80::1%25eth0]".
  text += v6 ? "[" + host + (zoneId ? "%25" + *zoneId : "") + "]" : host;
  if (port) text += ":" + std::to_string(*port);
  text += path;
  if (query && !query->empty()) text += "?" + *query;
  if (fragment) text += "#" + *fragment;
  // Only what parses again is a URL.
  if (!parse(text)) return std::nullopt;
  return text;
}

bool isIPAddress(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // inet_pton does not take a zone, so "fe80::1%eth0" is cut to "fe80::1". Without a "%", find
  // gives npos and the whole host is kept.
  std::string bare(host.substr(0, host.find('%')));
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, bare.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, bare.c_str(), buffer) == 1;
}

std::string percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this passes the whole escape, so decoded output is
        // never decoded again: "%2541" becomes "%41", not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace trov
