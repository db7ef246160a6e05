/*
 * Turns the JSON body of the update feed into a checked UpdateFeed, or throws the Problem that
 * says why it was refused. decode parses the body and then checks version, url, sha256, bytes and
 * min_os in that order, so a body with several faults reports the first. requiredText and
 * wholeNumber read single fields for it, and onFeedHost ties the build's address to the host the
 * feed came from. Nothing is kept between calls.
 */
#include "TrovCore/Update/UpdateFeed.hpp"

#include <cmath>
#include <limits>

#include "Platform/Json.hpp"
#include "Platform/Text.hpp"
#include "Platform/UrlComponents.hpp"
#include "TrovCore/Update/Updates.hpp"

namespace trov {

namespace {

// A to Z are folded by adding 32 ('T', 84, becomes 't', 116); other bytes must match exactly,
// whatever the locale.
bool equalIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A required text: absent, not a string or empty is `missing`.
std::string requiredText(const Json& feed, const char* key) {
  const auto found = feed.find(key);
  if (found == feed.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    throw UpdateFeed::Problem::missing(key);
  }
  return found->get<std::string>();
}

// A JSON number with a whole value that fits 64 bits.
std::optional<std::int64_t> wholeNumber(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Above 9223372036854775807 the cast below would wrap to a negative size.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(n);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // 1000000.0 passes as whole, 1.5 does not. The upper bound is 2^63 and excluded: a double
    // cannot hold 2^63 - 1, and casting 2^63 would be undefined.
    if (!std::isfinite(d) || std::trunc(d) != d || d < -9.223372036854775808e18 ||
        d >= 9.223372036854775808e18) {
      return {};
    }
    return static_cast<std::int64_t>(d);
  }
  return {};
}

}  // namespace

UpdateFeed::Problem::Problem(Kind kind, std::string value, std::int64_t size)
    : kind_(kind), value_(std::move(value)), size_(size) {
  // The text is built once here, so that what() can hand out a pointer without allocating or
  // throwing.
  switch (kind_) {
    case Kind::missing:
      text_ = "missing(" + quotedForLog(value_) + ")";
      break;
    case Kind::badVersion:
      text_ = "badVersion(" + quotedForLog(value_) + ")";
      break;
    case Kind::badURL:
      text_ = "badURL(" + quotedForLog(value_) + ")";
      break;
    case Kind::badSize:
      text_ = "badSize(" + std::to_string(size_) + ")";
      break;
    case Kind::notJSON:
      text_ = "notJSON";
      break;
    case Kind::badHash:
      text_ = "badHash";
      break;
  }
}

bool UpdateFeed::onFeedHost(std::string_view url, std::string_view from) {
  const auto parts = UrlComponents::parse(url);
  const auto source = UrlComponents::parse(from);
  // An unreadable `from` leaves this empty, which the test below refuses, so two empty hosts never
  // count as equal.
  const std::string sourceHost = source ? source->host : std::string();
  // The scheme is compared as written: "HTTPS:" is refused too.
  return parts && url.starts_with("https:") && !parts->host.empty() && !sourceHost.empty() &&
         equalIgnoringAsciiCase(parts->host, sourceHost);
}

UpdateFeed UpdateFeed::decode(std::string_view body, std::string_view from) {
  Json feed;
  try {
    feed = json::parse(body);
  } catch (const std::exception&) {
    throw Problem::notJSON();
  }
  if (!feed.is_object()) throw Problem::notJSON();

  const std::string versionText = requiredText(feed, "version");
  auto version = TrovVersion::parse(versionText);
  if (!version) throw Problem::badVersion(versionText);

  const std::string url = requiredText(feed, "url");
  if (!onFeedHost(url, from)) throw Problem::badURL(url);

  std::string sha256 = requiredText(feed, "sha256");
  // Folded before the check, so the feed may use either case while the field keeps its one form.
  for (char& c : sha256) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw Problem::badHash();
  }

  const auto bytesValue = feed.find("bytes");
  // A string or 1.5 counts as missing, while 0 is a whole number and goes on to badSize(0).
  const auto bytes = bytesValue == feed.end() ? std::nullopt : wholeNumber(*bytesValue);
  if (!bytes) throw Problem::missing("bytes");
  if (*bytes < 1 || *bytes > Updates::mostBytes) throw Problem::badSize(*bytes);

  std::optional<TrovVersion> minOS;
  // An absent, empty or non-string min_os means none was given; a non-empty text that will not
  // parse refuses the whole feed.
  if (const auto m = feed.find("min_os");
      m != feed.end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
    minOS = TrovVersion::parse(m->get<std::string>());
    if (!minOS) throw Problem::badVersion(m->get<std::string>());
  }

  std::optional<std::string> date;
  if (const auto d = feed.find("date"); d != feed.end() && d->is_string()) {
    date = d->get<std::string>();
  }
  return UpdateFeed{*version, url, *bytes, sha256, minOS, date};
}

}  // namespace trov
