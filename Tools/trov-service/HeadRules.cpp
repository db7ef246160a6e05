/*
 * Decides whether the head of an HTTP request is acceptable before its body is read.
 * `HeadScan::scan` is fed the growing buffer and finds where the head ends, enforcing line endings
 * and size limits as bytes arrive. `judgeHead` then takes the finished head, checks the request
 * line and each header line, and settles whether the body's framing is clear and its announced
 * length within what the address takes. Both answer with a status and a sentence, in which bytes
 * from the request are shown escaped and long ones cut short. The scan keeps its place between
 * calls; the judging functions keep no state.
 */
#include "HeadRules.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <vector>

#include "Platform/Text.hpp"

namespace trov::service {

namespace {

constexpr std::string_view kMethods[] = {"GET",    "HEAD",    "POST", "PUT",
                                         "DELETE", "OPTIONS", "PATCH"};

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds upper case onto lower, so one range covers both: "A" is 0x41 and
  // becomes 0x61. Bytes from 0x80 up stay above "z" and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// ASCII letters of either case alike, and nothing else folded: the HTTP
// library compares names and codings byte by byte.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most `most` bytes of it for a sentence, escaped.
std::string shown(std::string_view bytes, std::size_t most = 60) {
  // The cut counts bytes and may split a UTF-8 character; `escapedBytes` then writes the stranded
  // lead byte as %XX.
  if (bytes.size() <= most) return escapedBytes(bytes);
  return escapedBytes(bytes.substr(0, most)) + "…";
}

std::string hexByte(unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  return {'%', digits[c >> 4], digits[c & 15]};
}

// The length of the scheme and authority of an absolute-form target
// ("http://host:port"), or nothing when the target is not one.
std::optional<std::size_t> absoluteForm(std::string_view target) {
  std::size_t scheme = 0;
  for (std::string_view name : {"http://", "https://"})
    if (target.size() >= name.size() && equalsIgnoringCase(target.substr(0, name.size()), name))
      scheme = name.size();
  if (scheme == 0) return std::nullopt;
  const std::size_t end = std::min(target.find_first_of("/?", scheme), target.size());
  const std::string_view authority = target.substr(scheme, end - scheme);
  // User information or a fragment makes the target no absolute form here, and `judgeRequestLine`
  // then refuses it, as it does not begin with "/" either.
  if (authority.empty() || authority.find_first_of("@#") != std::string_view::npos)
    return std::nullopt;
  return end;
}

std::optional<Refusal> judgeRequestLine(std::string_view line, std::string_view& method,
                                        std::string_view& target) {
  // Exactly two spaces, with something before, between and after them. In "GET /a HTTP/1.1" they
  // stand at 3 and 6, so the target is the 2 bytes from 4.
  auto first = line.find(' ');
  auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos ||
      first == 0 || second == first + 1 || second + 1 == line.size())
    return Refusal{400,
                   "The request line is not a method, an address and a version, one space "
                   "apart: \"" +
                       shown(line) + "\"."};
  method = line.substr(0, first);
  target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  // Tested before the list, so that a malformed method is answered 400 and a well-formed unknown
  // one 501. Case counts: "get" is answered 501.
  if (!isToken(method)) return Refusal{400, "\"" + shown(method) + "\" is not a method."};
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    return Refusal{501, "The trov does not take the method " + shown(method) + "."};
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x7f up are refused too, so an address with other than ASCII characters must
    // arrive percent-encoded.
    if (u <= 0x20 || u >= 0x7f)
      return Refusal{400, "The address holds a byte that an address may not hold (" + hexByte(u) +
                              "): " + shown(target) + "."};
  }
  if (!target.starts_with('/') && !absoluteForm(target))
    return Refusal{400, "The address " + shown(target) +
                            " is neither a path beginning with \"/\" nor a whole http address."};
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // Separates a version that is merely unsupported from nonsense: "HTTP/2.0" is answered 505,
    // "HTTP/11" 400.
    bool looksLikeOne = version.size() == 8 && version.starts_with("HTTP/") &&
                        std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
                        std::isdigit(static_cast<unsigned char>(version[7]));
    if (looksLikeOne)
      return Refusal{505, "The trov speaks HTTP/1.1, not " + std::string(version) + "."};
    return Refusal{400, "\"" + shown(version) + "\" is not an HTTP version."};
  }
  return std::nullopt;
}

// A length as its decimal digits say, or nothing when they are none or more
// than 2^63 - 1 (`tooLarge` then says which).
std::optional<std::int64_t> decimal(std::string_view digits, bool& tooLarge) {
  tooLarge = false;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::int64_t value = 0;
  for (char c : digits) {
    // Tests before multiplying, so the value cannot overflow. At 922337203685477580 a further 7
    // gives exactly 2^63 - 1 and passes; for an 8 the bound drops to 922337203685477579 and the
    // number is too large.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      tooLarge = true;
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// Printable ASCII and valid UTF-8 characters pass unchanged, everything else becomes %XX. The
// percent sign is escaped as well, so that a %XX in the result always stands for one byte: "a%"
// and a line feed give "a%25%0A".
std::string escapedBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c < 0x7f && c != '%')
        out += static_cast<char>(c);
      else
        out += hexByte(c);
      ++i;
      continue;
    }
    // The lead byte gives the length of the character. Continuation bytes and 0xC0, 0xC1 and 0xF5
    // upwards cannot begin one, get 0 and are escaped singly.
    std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                         : c >= 0xe0 && c <= 0xef ? 3
                         : c >= 0xf0 && c <= 0xf4 ? 4
                                                  : 0;
    if (length > 0 && i + length <= bytes.size() && isValidUtf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out += hexByte(c);
      // Only one byte is passed over, so a valid character right after a broken one is still
      // recognised.
      ++i;
    }
  }
  return out;
}

// ---------------------------------------------------------------- the head

HeadScan::State HeadScan::refuse(int status, std::string message) {
  refusal_ = {status, std::move(message)};
  return State::refused;
}

// Each call must pass the same buffer from its first byte, grown at the end, because the offsets
// kept from the last call point into it. Finished lines are not looked at again; `more` asks for
// further bytes.
HeadScan::State HeadScan::scan(std::string_view bytes) {
  for (;;) {
    // Empty lines before the request line are passed over, as RFC 9112 asks.
    while (lines_ == 0 && next_ + 1 < bytes.size() && bytes[next_] == '\r' &&
           bytes[next_ + 1] == '\n') {
      next_ += 2;
      // The head's size is counted from the request line, so the empty lines skipped do not use up
      // its allowance; the check below bounds them separately.
      start_ = next_;
      if (start_ > limits_.headBytes) return refuse(400, "The request has no request line.");
    }
    const bool requestLine = lines_ == 0;
    const std::size_t most = requestLine ? limits_.requestLine : limits_.headerLine;
    auto tooLong = [&] {
      return requestLine
                 ? refuse(414, "The request line is longer than the " +
                                   std::to_string(limits_.requestLine) + " bytes the trov takes.")
                 : refuse(431, "A header line is longer than the " +
                                   std::to_string(limits_.headerLine) + " bytes the trov takes.");
    };
    auto tooMuch = [&] {
      return refuse(431, "The request's header lines come to more than the " +
                             std::to_string(limits_.headBytes) + " bytes the trov takes.");
    };
    const auto lineFeed = bytes.find('\n', next_);
    if (lineFeed == std::string_view::npos) {
      // A line still coming: refused as soon as it cannot fit, and a
      // request line as soon as it holds what none may.
      if (requestLine) {
        // checked_ remembers how far earlier calls looked, so a request line that arrives in small
        // pieces is not searched from its beginning each time.
        for (std::size_t i = std::max(next_, checked_); i < bytes.size(); ++i) {
          const auto c = static_cast<unsigned char>(bytes[i]);
          // A CR is let through because it may be the first half of a line ending whose line feed
          // has not arrived.
          if ((c < 0x20 && c != '\r') || c == 0x7f)
            return refuse(400, "The request line holds a control character (" + hexByte(c) + ").");
        }
        checked_ = bytes.size();
      }
      // The extra 1 is for that CR. With a limit of 10, 11 bytes without a line feed may still be
      // a line of 10, while 12 cannot.
      if (bytes.size() - next_ > most + 1) return tooLong();
      if (bytes.size() - start_ > limits_.headBytes) return tooMuch();
      return State::more;
    }
    // The first test keeps the second from looking before this line, where it would find the end
    // of the previous one or, at offset 0, nothing.
    if (lineFeed == next_ || bytes[lineFeed - 1] != '\r')
      return refuse(400, "A line of the request ends in a bare line feed; lines end in CR LF.");
    const std::size_t length = lineFeed - 1 - next_;
    if (length > most) return tooLong();
    // This total includes the CR LF of each line, unlike the limit on a single line.
    if (lineFeed + 1 - start_ > limits_.headBytes) return tooMuch();
    next_ = lineFeed + 1;
    if (!requestLine && length == 0) {
      end_ = next_;
      return State::whole;
    }
    // The request line is counted too, hence the 1. With room for 2 header lines, the third makes
    // lines_ 4, which is above 3. The closing empty line has already returned and does not count.
    if (++lines_ > limits_.headerCount + 1)
      return refuse(431, "The request has more than the " + std::to_string(limits_.headerCount) +
                             " header lines the trov takes.");
  }
}

// Expects a whole head that begins at the request line, with each line ending in CR LF, as `scan`
// requires; the searches for line ends rely on that. The first rule broken decides the answer, and
// nothing is returned when the head may pass.
std::optional<Refusal> judgeHead(std::string_view head, const BodyLimit& bodyLimit) {
  auto lineEnd = head.find("\r\n");
  std::string_view method, target;
  if (auto refused = judgeRequestLine(head.substr(0, lineEnd), method, target)) return refused;

  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
  int hosts = 0;
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t')
      return Refusal{400,
                     "A header line is folded onto the one before it (it begins with a "
                     "blank); the trov does not take folded header lines."};
    const auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return Refusal{400, "A header line has no colon: \"" + shown(line) + "\"."};
    const std::string_view name = line.substr(0, colon);
    // The name is not trimmed, so "Host : a" is refused for the blank before its colon.
    if (!isToken(name))
      return Refusal{400, "\"" + shown(name) +
                              "\" is not a header name (no blanks or separators, nothing before "
                              "the colon but the name)."};
    const std::string_view value = trimmed(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && u != '\t') || u == 0x7f)
        return Refusal{400, "The value of " + std::string(name) + " holds a control character (" +
                                hexByte(u) + ")."};
    }
    // Only collected here: the framing can be judged once all lines are known, since repeats and
    // combinations matter and their order does not.
    if (equalsIgnoringCase(name, "Content-Length")) lengths.push_back(value);
    if (equalsIgnoringCase(name, "Transfer-Encoding")) codings.push_back(value);
    if (equalsIgnoringCase(name, "Host")) ++hosts;
  }
  // RFC 9112: an HTTP/1.1 request names one host, whatever its address.
  if (hosts > 1)
    return Refusal{400,
                   "The request gives Host more than once; which host it is for is not clear."};
  if (hosts == 0 && head.substr(0, lineEnd).ends_with(" HTTP/1.1"))
    return Refusal{400, "An HTTP/1.1 request must say which host it is for (Host)."};

  // The address is reduced to its path form first, so that both ways of writing it meet the same
  // limit. A limit of 0, also used when no function is given, means no body is taken.
  const std::int64_t most = bodyLimit ? bodyLimit(method, originForm(target)) : 0;
  if (!codings.empty()) {
    if (!lengths.empty())
      return Refusal{400,
                     "The request gives both a Content-Length and a Transfer-Encoding; its "
                     "length is not clear."};
    // One line saying just "chunked" is accepted; "gzip, chunked" or a second line is answered
    // 501.
    if (codings.size() > 1 || !equalsIgnoringCase(codings.front(), "chunked"))
      return Refusal{501, "The trov takes a body sent whole or chunked, not \"" +
                              shown(codings.back()) + "\"."};
    if (most == 0) return Refusal{400, "A " + std::string(method) + " request carries no body."};
    // A chunked body announces no total, so its size is not held against the limit here.
    return std::nullopt;
  }
  std::optional<std::int64_t> length;
  for (std::string_view text : lengths) {
    bool tooLarge = false;
    auto value = decimal(text, tooLarge);
    if (!value && !tooLarge)
      return Refusal{400,
                     "The Content-Length \"" + shown(text) + "\" is not a whole number of bytes."};
    // A missing value can only mean too large at this point, as malformed ones have returned
    // above. A length of 0 passes even where no body is taken.
    if (!value || *value > most) {
      if (most == 0) return Refusal{400, "A " + std::string(method) + " request carries no body."};
      return Refusal{400, "A body of " + shown(text) +
                              " bytes is more than this address takes (at most " +
                              std::to_string(most) + " bytes)."};
    }
    // Repeated lengths are accepted when they agree as numbers, so "5" and "05" pass together. A
    // list in one line, "5, 5", has already failed as not decimal.
    if (length && *length != *value)
      return Refusal{400, "The request gives two different Content-Length values (" +
                              std::to_string(*length) + " and " + std::to_string(*value) +
                              "); its length is not clear."};
    length = value;
  }
  return std::nullopt;
}

std::string originForm(std::string_view target) {
  const auto authorityEnd = absoluteForm(target);
  if (!authorityEnd) return std::string(target);
  const std::string_view rest = target.substr(*authorityEnd);
  return rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
}

}  // namespace trov::service
