/*
 * Builds URLs from smaller pieces: it resolves references, extends paths and percent-encodes text.
 * Resolution is left to libcurl, while appendingPathComponent goes through UrlComponents, so what
 * it returns has passed the checks in string(). The encoders all rest on percentEncoded and differ
 * in what they let through.
 */
#include "Platform/UrlReference.hpp"

#include <algorithm>

#include "Platform/CurlHandles.hpp"
#include "Platform/UrlComponents.hpp"

namespace trov {

namespace {

// Spelled-out ranges keep the answer independent of the C locale, and bytes of non-ASCII letters
// fall outside them.
bool isUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::optional<std::string> resolveUrlReference(std::string_view base, std::string_view reference) {
  CurlUrl url(curl_url());
  if (!url) return std::nullopt;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;
  const std::string baseText(base), referenceText(reference);
  if (curl_url_set(url.get(), CURLUPART_URL, baseText.c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  // With a URL already in the handle, a relative one is resolved against it.
  if (curl_url_set(url.get(), CURLUPART_URL, referenceText.c_str(), flags) != CURLUE_OK)
    return std::nullopt;
  char* raw = nullptr;
  const CURLUcode code = curl_url_get(url.get(), CURLUPART_URL, &raw, 0);
  const CurlText out(raw);
  if (code != CURLUE_OK || !out) return std::nullopt;
  return std::string(out.get());
}

std::optional<std::string> appendingPathComponent(std::string_view url,
                                                  std::string_view component) {
  auto parts = UrlComponents::parse(url);
  if (!parts) return std::nullopt;
  if (parts->path.empty() || parts->path.back() != '/') parts->path += '/';
  parts->path += component;
  return parts->string();
}

std::string percentEncoded(std::string_view text, std::string_view alsoAllowed) {
  static constexpr char hex[] = "0123456789ABCDEF";
  auto kept = [&](char c) {
    return isUnreserved(c) || alsoAllowed.find(c) != std::string_view::npos;
  };
  // Ids and names are mostly kept whole: the run before the first byte to
  // encode is copied in one go.
  const auto first = std::find_if_not(text.begin(), text.end(), kept);
  std::string out(text.begin(), first);
  if (first == text.end()) return out;
  out.reserve(text.size() + 8);
  // The range is evaluated once, before the loop appends, so out.size() is still the length of the
  // copied prefix.
  for (char c : text.substr(out.size())) {
    if (kept(c)) {
      out += c;
    } else {
      // A plain char may be negative, and its shifted value would then index outside the table.
      // The two bytes of "é", C3 and A9, give "%C3%A9".
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

std::string pathSegmentEncoded(std::string_view text) {
  // percentEncoded keeps dots, so ".." needs this branch to become "%2E%2E". "a..b" is left as it
  // is, and empty text stays empty.
  if (!text.empty() && text.find_first_not_of('.') == std::string_view::npos) {
    std::string dots;
    for (std::size_t i = 0; i < text.size(); ++i) dots += "%2E";
    return dots;
  }
  return percentEncoded(text);
}

std::string queryString(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [name, value] : items) {
    if (!out.empty()) out += '&';
    out += percentEncoded(name);
    out += '=';
    // Values keep "/", ":" and "@" readable, names do not: the value "a/b&c" is written "a/b%26c".
    out += percentEncoded(value, "/:@");
  }
  return out;
}

}  // namespace trov
