#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trov {

// `reference` resolved against the absolute URL `base` (RFC 3986, libcurl's
// resolver): a reference that begins with "/" keeps the base's scheme, host
// and port and replaces its path and query; an absolute URL stands for
// itself. Nothing when either does not parse. Dot segments are kept.
std::optional<std::string> resolveUrlReference(std::string_view base, std::string_view reference);

// `component` appended to the path of `url`, with one "/" between them
// unless the path already ends with one; the query stays. `component` must
// already be percent-encoded. Nothing when `url` does not parse.
std::optional<std::string> appendingPathComponent(std::string_view url, std::string_view component);

// Every byte outside the ASCII letters and digits, "-", ".", "_", "~" and
// `alsoAllowed` becomes "%" and two upper-case hex digits. Letters outside
// ASCII are encoded too, so what comes out is always a valid URL piece.
std::string percentEncoded(std::string_view text, std::string_view alsoAllowed = {});

// One path segment: "/" is encoded, and so are the dots of a segment that
// is only dots, so that outside text can never climb to another path.
std::string pathSegmentEncoded(std::string_view text);

// "name=value&name=value" with each value encoded so that "&", "=", "+"
// and "#" survive as data.
std::string queryString(const std::vector<std::pair<std::string, std::string>>& items);

}  // namespace trov
