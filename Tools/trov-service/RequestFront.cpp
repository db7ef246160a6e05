/*
 * Checks each request's head before the HTTP library parses it, then lets the library read the
 * same bytes. process_and_close_socket sets up the socket and, once a certificate is loaded, TLS,
 * then loops over the requests of one Connection. For each, HeadScan finds where the head ends
 * within the limits and judgeHead checks what it says, both looking at buffered bytes without
 * taking them, so process_request can still read them through Connection::read. A refusal is
 * written straight to the connection as JSON and ends it. A handler can end its own connection
 * too, through a thread-local pointer set just around process_request.
 */
#include "RequestFront.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <vector>

#include "Platform/Text.hpp"

namespace trov::service {

namespace {

constexpr std::string_view kMethods[] = {"GET",    "HEAD",    "POST", "PUT",
                                         "DELETE", "OPTIONS", "PATCH"};

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 turns an upper-case letter into its lower-case one ('A' 0x41 becomes 0x61),
  // so one range covers both. Bytes from 0x80 up keep their high bit, land above 'z' and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  // Empty text is no token, so a header line that begins with its colon is refused for its name.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// ASCII letters of either case alike, and nothing else folded: the HTTP
// library compares names and codings byte by byte.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The cast comes first because std::tolower is undefined for a negative char, which bytes from
  // 0x80 up can be.
  auto lower = [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  // Sizes are compared first, since std::equal with three iterators would read past the end of a
  // shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The result is a view into the same bytes, so it lives no longer than they do. Text of nothing
// but blanks comes back empty.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most `most` bytes of it for a sentence, escaped.
std::string shown(std::string_view bytes, std::size_t most = 60) {
  // The cut counts bytes before escaping, so 60 control bytes still give 180 characters. A UTF-8
  // character split by the cut shows its leading bytes as %XX.
  if (bytes.size() <= most) return escapedBytes(bytes);
  return escapedBytes(bytes.substr(0, most)) + "…";
}

std::string hexByte(unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  // The high four bits pick the first digit and the low four the second: 0x0A gives "%0A".
  return {'%', digits[c >> 4], digits[c & 15]};
}

const char* reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// On success, method and target are views into line, so the bytes behind it must outlive them.
// After a refusal they may be unset.
std::optional<Refusal> judgeRequestLine(std::string_view line, std::string_view& method,
                                        std::string_view& target) {
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 bytes, the
  // target the 2 from position 4, and the version starts at 7.
  auto first = line.find(' ');
  auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  // Besides a missing space, this catches a third one and an empty method, target or version. The
  // npos test must stay first, as the later ones calculate with second.
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos ||
      first == 0 || second == first + 1 || second + 1 == line.size())
    return Refusal{400,
                   "The request line is not a method, an address and a version, one space "
                   "apart: \"" +
                       shown(line) + "\"."};
  method = line.substr(0, first);
  target = line.substr(first + 1, second - first - 1);
  std::string_view version = line.substr(second + 1);
  if (!isToken(method)) return Refusal{400, "\"" + shown(method) + "\" is not a method."};
  // Methods are compared byte by byte, so "get" passes as a token but is answered with 501, not
  // 400.
  if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
    return Refusal{501, "The trov does not take the method " + shown(method) + "."};
  for (char c : target) {
    auto u = static_cast<unsigned char>(c);
    // Bytes outside printable ASCII must arrive percent-encoded. A space cannot turn up here,
    // because the line was split at its spaces.
    if (u <= 0x20 || u >= 0x7f)
      return Refusal{400, "The address holds a byte that an address may not hold (" + hexByte(u) +
                              "): " + shown(target) + "."};
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // A version of the right shape but the wrong number, such as HTTP/2.0, gets 505; anything
    // else, such as "HTTP/2" or "http/1.1", gets 400. The size test comes first so that indexes 5
    // to 7 exist.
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
    // Tests before multiplying, because signed overflow is undefined. With value
    // 922337203685477580, a next digit 7 gives exactly 2^63 - 1 and passes, while 8 lowers the
    // bound to 922337203685477579 and is too large.
    if (value > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) {
      tooLarge = true;
      return std::nullopt;
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

std::string escapedBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      // "%" is escaped as well, so a %XX in the result stands for a byte and cannot be mistaken
      // for text the client sent.
      if (c >= 0x20 && c < 0x7f && c != '%')
        out += static_cast<char>(c);
      else
        out += hexByte(c);
      ++i;
      continue;
    }
    // The lead byte tells how long the character should be. Continuation bytes, 0xC0, 0xC1 and
    // anything above 0xF4 cannot begin one and get 0.
    std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                         : c >= 0xe0 && c <= 0xef ? 3
                         : c >= 0xf0 && c <= 0xf4 ? 4
                                                  : 0;
    // The bounds test comes first, since substr would quietly shorten a character cut off at the
    // end.
    if (length > 0 && i + length <= bytes.size() && isValidUtf8(bytes.substr(i, length))) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // Only this one byte is escaped and the scan resumes at the next, so good text after a
      // broken lead byte survives: 0xE2 followed by "AB" becomes "%E2AB".
      out += hexByte(c);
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

// The offsets kept between calls count from the beginning of bytes, so the caller must not consume
// anything until the scan is over. A scan serves one request; the next needs a new object.
HeadScan::State HeadScan::scan(std::string_view bytes) {
  for (;;) {
    // Empty lines before the request line are passed over, as RFC 9112 asks.
    while (lines_ == 0 && next_ + 1 < bytes.size() && bytes[next_] == '\r' &&
           bytes[next_ + 1] == '\n') {
      // start_ moves along with next_, so skipped empty lines do not count towards the head's
      // size; their own total is held to the same limit. A lone CR at the end of the bytes is left
      // for the next call, when its line feed may have come.
      next_ += 2;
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
    // The one byte allowed beyond the limit is a CR whose line feed is still to come: with a limit
    // of 8192, 8193 waiting bytes may yet be a line that fits.
    if (lineFeed == std::string_view::npos) {
      // A line still coming: refused as soon as it cannot fit.
      if (bytes.size() - next_ > most + 1) return tooLong();
      if (bytes.size() - start_ > limits_.headBytes) return tooMuch();
      return State::more;
    }
    // The first test also keeps lineFeed - 1 from reaching back into the previous line, or below
    // zero at the very beginning.
    if (lineFeed == next_ || bytes[lineFeed - 1] != '\r')
      return refuse(400, "A line of the request ends in a bare line feed; lines end in CR LF.");
    // The length leaves out CR LF: "Host: a" from position 0 has its line feed at 8, which gives 8
    // - 1 - 0 = 7. The head's total below does count both bytes.
    const std::size_t length = lineFeed - 1 - next_;
    if (length > most) return tooLong();
    if (lineFeed + 1 - start_ > limits_.headBytes) return tooMuch();
    next_ = lineFeed + 1;
    if (!requestLine && length == 0) {
      end_ = next_;
      return State::whole;
    }
    // lines_ includes the request line, hence the + 1: with a limit of 100, the 101st header line
    // brings it to 102 and is refused. The closing empty line has already returned and is not
    // counted.
    if (++lines_ > limits_.headerCount + 1)
      return refuse(431, "The request has more than the " + std::to_string(limits_.headerCount) +
                             " header lines the trov takes.");
  }
}

// Expects a head that HeadScan found whole, starting at its request line. Every line then ends in
// CR LF, so the searches for it below succeed and their results are used unchecked.
std::optional<Refusal> judgeHead(std::string_view head, const BodyLimit& bodyLimit) {
  auto lineEnd = head.find("\r\n");
  std::string_view method, target;
  if (auto refused = judgeRequestLine(head.substr(0, lineEnd), method, target)) return refused;

  // Every occurrence is kept rather than the last, so that repeated or conflicting headers can be
  // judged together after the loop.
  std::vector<std::string_view> lengths;
  std::vector<std::string_view> codings;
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
    // A blank before the colon fails here too, as in "Content-Length : 5", because a space is not
    // a token character.
    if (!isToken(name))
      return Refusal{400, "\"" + shown(name) +
                              "\" is not a header name (no blanks or separators, nothing before "
                              "the colon but the name)."};
    const std::string_view value = trimmed(line.substr(colon + 1));
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      // Tabs and bytes from 0x80 up are let through, and an empty value is fine.
      if ((u < 0x20 && u != '\t') || u == 0x7f)
        return Refusal{400, "The value of " + std::string(name) + " holds a control character (" +
                                hexByte(u) + ")."};
    }
    if (equalsIgnoringCase(name, "Content-Length")) lengths.push_back(value);
    if (equalsIgnoringCase(name, "Transfer-Encoding")) codings.push_back(value);
  }

  // With no bodyLimit set, the limit is 0 and no address takes a body.
  const std::int64_t most = bodyLimit ? bodyLimit(method, target) : 0;
  // A chunked body does not announce its size, so the head can only be judged on whether this
  // address takes a body at all.
  if (!codings.empty()) {
    if (!lengths.empty())
      return Refusal{400,
                     "The request gives both a Content-Length and a Transfer-Encoding; its "
                     "length is not clear."};
    // A list in one header, such as "gzip, chunked", is refused along with a repeated header,
    // since the whole value must equal "chunked".
    if (codings.size() > 1 || !equalsIgnoringCase(codings.front(), "chunked"))
      return Refusal{501, "The trov takes a body sent whole or chunked, not \"" +
                              shown(codings.back()) + "\"."};
    if (most == 0) return Refusal{400, "A " + std::string(method) + " request carries no body."};
    return std::nullopt;
  }
  std::optional<std::int64_t> length;
  for (std::string_view text : lengths) {
    bool tooLarge = false;
    auto value = decimal(text, tooLarge);
    // A sign, a blank inside or a list such as "5, 5" is not all digits and ends here. A number
    // too large to hold goes on to the next test.
    if (!value && !tooLarge)
      return Refusal{400,
                     "The Content-Length \"" + shown(text) + "\" is not a whole number of bytes."};
    // An empty value at this point means too large. "0" passes even where no body is taken,
    // because 0 is not more than 0.
    if (!value || *value > most) {
      if (most == 0) return Refusal{400, "A " + std::string(method) + " request carries no body."};
      return Refusal{400, "A body of " + shown(text) +
                              " bytes is more than this address takes (at most " +
                              std::to_string(most) + " bytes)."};
    }
    // Repeats that agree in value pass, so "5" and "05" go through while "5" and "6" are refused.
    if (length && *length != *value)
      return Refusal{400, "The request gives two different Content-Length values (" +
                              std::to_string(*length) + " and " + std::to_string(*value) +
                              "); its length is not clear."};
    length = value;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- a connection

// One client's connection as the library reads and writes it: the bytes the
// front has read ahead come first.
class FrontServer::Connection : public httplib::Stream {
 public:
  static constexpr std::size_t kPiece = 64 * 1024;  // read from the socket at once

  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Owns the SSL object but not the descriptor, which process_and_close_socket closes after this
  // has run. The closing TLS message is skipped when windDown has already sent it.
  ~Connection() override {
    if (ssl_) {
      if (!closedTls_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }

  // The view is good until the next fill or consume, either of which may move or clear the buffer.
  std::string_view buffered() const { return std::string_view(buffer_).substr(position_); }
  void consume(std::size_t n) {
    position_ += n;
    if (position_ >= buffer_.size()) {
      buffer_.clear();
      position_ = 0;
    }
  }
  // Reads more into what is buffered; false at the end or on a failure (a
  // read time-out among them).
  bool fill() {
    if (position_ > 0 && position_ == buffer_.size()) {
      buffer_.clear();
      position_ = 0;
    }
    // New bytes go behind the unread ones and position_ stays put, so offsets counted from
    // buffered() still hold. The buffer grows by a full piece and is cut back to what came: 100
    // bytes held and 500 read leave 600, and a failed read leaves 100.
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kPiece);
    const ssize_t n = receive(buffer_.data() + had, kPiece);
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n > 0;
  }
  // Waits for the next request (or the end of the connection) up to
  // `seconds`, or until the server stops listening.
  bool waitForRequest(time_t seconds, const std::atomic<socket_t>& listening) const {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so poll alone could wait
    // for data that is already here.
    if (!buffered().empty() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (listening != INVALID_SOCKET) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // Waits in slices of at most 100 ms so that a stopped server is noticed soon, not after the
      // full keep-alive time.
      int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
    return false;
  }
  // After a refusal: says no more, then reads and drops what the client
  // still sends (for at most a few seconds, and only while it keeps
  // coming), so that closing with its bytes unread does not reset the
  // connection before it has read the answer.
  void windDown() {
    // TLS is ended before the sending side is shut, as its closing message could not go out
    // afterwards.
    if (ssl_) {
      SSL_shutdown(ssl_);
      closedTls_ = true;
    }
    ::shutdown(fd_, SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<char> scratch(64 * 1024);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
      // A client silent for 20 ms ends the wait early; one that keeps sending is read for up to
      // five seconds.
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 20))) <= 0) return;
      // Reads the raw socket even under TLS, since the bytes are dropped and need no decrypting.
      if (::recv(fd_, scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) return;
    }
  }

  bool is_readable() const override {
    if (!buffered().empty() || (ssl_ && SSL_pending(ssl_) > 0)) return true;
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, timeoutMs(SO_RCVTIMEO)) > 0;
  }
  bool is_writable() const override {
    pollfd p{.fd = fd_, .events = POLLOUT, .revents = 0};
    return ::poll(&p, 1, timeoutMs(SO_SNDTIMEO)) > 0 && !(p.revents & (POLLERR | POLLHUP));
  }
  ssize_t read(char* ptr, size_t size) override {
    if (!buffered().empty()) {
      std::size_t n = std::min(size, buffered().size());
      std::copy_n(buffered().data(), n, ptr);
      consume(n);
      return static_cast<ssize_t>(n);
    }
    // Large reads go straight to the caller; small ones (a line a byte at
    // a time, a body 4 KiB at a time) through the buffer.
    if (size >= kPiece) return receive(ptr, size);
    // The end of the stream and a failure both come back as -1 here.
    if (!fill()) return -1;
    // Goes one level deep at most: after a successful fill the buffer holds something and the
    // first branch returns.
    return read(ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (ssl_) {
      // The size is capped because SSL_write takes an int. The count it returns may be less than
      // size, and goes to the caller as it is.
      int n = SSL_write(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
      return n > 0 ? n : -1;
    }
    std::size_t done = 0;
    while (done < size) {
      // send may take only part, hence the loop. MSG_NOSIGNAL turns a connection closed by the
      // client into an error instead of a SIGPIPE that would end the process.
      ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    addressOf(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    addressOf(false, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Reset before each request and read after it; closeAfterAnswer sets it through the thread-local
  // pointer.
  bool endAfterAnswer = false;

 private:
  ssize_t receive(char* ptr, std::size_t size) {
    if (ssl_) {
      int n = SSL_read(ssl_, ptr, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
      // Tells an orderly TLS close (0) from any other failure (-1), matching what recv reports for
      // a plain socket.
      return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }
  // The read or write time-out the socket was given.
  int timeoutMs(int option) const {
    timeval wait{};
    socklen_t size = sizeof wait;
    // On failure the wait is 0, so the poll that uses it looks once and returns.
    if (::getsockopt(fd_, SOL_SOCKET, option, &wait, &size) != 0) return 0;
    return static_cast<int>(wait.tv_sec * 1000 + wait.tv_usec / 1000);
  }
  void addressOf(bool peer, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    auto* a = reinterpret_cast<sockaddr*>(&address);
    // On failure ip and port keep what the caller put there. An address that is neither IPv4 nor
    // IPv6 gives an empty ip and leaves port alone.
    if ((peer ? ::getpeername(fd_, a, &size) : ::getsockname(fd_, a, &size)) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    }
    ip = text;
  }

  int fd_;
  // Null on a plain connection; each method that reads or writes chooses its path by this.
  SSL* ssl_;
  bool closedTls_ = false;
  std::string buffer_;
  // Bytes of buffer_ before this have been handed out already; it goes back to 0 when the buffer
  // empties.
  std::size_t position_ = 0;
};

namespace {
// Points into the Connection this thread is serving, and is null at other times, when
// closeAfterAnswer does nothing. It works because the handler runs on the thread that called
// process_request.
thread_local bool* closeAfterThisAnswer = nullptr;
}  // namespace

// ---------------------------------------------------------------- the server

FrontServer::FrontServer(HeadLimits limits, BodyLimit bodyLimit)
    : limits_(limits), bodyLimit_(std::move(bodyLimit)) {}

FrontServer::~FrontServer() {
  if (tls_) SSL_CTX_free(tls_);
}

bool FrontServer::useTls(const std::filesystem::path& certificate,
                         const std::filesystem::path& key) {
  // The new context is built apart and put in place only after the certificate and key have loaded
  // and match, so a failed call leaves the earlier one in use.
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context) return false;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_options(context,
                      SSL_OP_NO_COMPRESSION | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    SSL_CTX_free(context);
    return false;
  }
  // Contexts are counted by reference and each SSL object holds its own, so this gives up just the
  // server's share.
  if (tls_) SSL_CTX_free(tls_);
  tls_ = context;
  return true;
}

void FrontServer::widenBacklog() {
  ::listen(svr_sock_, SOMAXCONN);
}

void FrontServer::closeAfterAnswer() {
  if (closeAfterThisAnswer) *closeAfterThisAnswer = true;
}

void FrontServer::refuse(Connection& connection, const std::string& method,
                         const Refusal& refusal) {
  // The replace handler puts a substitute character for invalid UTF-8, where the default one would
  // throw.
  const std::string body = nlohmann::json{{"error", refusal.message}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string answer =
      "HTTP/1.1 " + std::to_string(refusal.status) + " " + reason(refusal.status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n";
  // HEAD gets the same headers, Content-Length of the unsent body included, because an answer to
  // HEAD carries no body.
  if (method != "HEAD") answer += body;
  connection.write(answer.data(), answer.size());
  connection.windDown();
}

bool FrontServer::process_and_close_socket(socket_t sock) {
  // Each answer goes out as two writes (head, then body); without this the
  // second waits for the client's delayed acknowledgement.
  int on = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Set before the TLS handshake so that its reads and writes are bounded too.
  // Connection::timeoutMs later reads these values back from the socket.
  const timeval readWait{.tv_sec = read_timeout_sec_,
                         .tv_usec = static_cast<suseconds_t>(read_timeout_usec_)};
  const timeval writeWait{.tv_sec = write_timeout_sec_,
                          .tv_usec = static_cast<suseconds_t>(write_timeout_usec_)};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &readWait, sizeof readWait);
  ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &writeWait, sizeof writeWait);

  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_);
    if (!ssl || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
      // No Connection exists yet to clean up, so the SSL object and the socket are released by
      // hand.
      if (ssl) SSL_free(ssl);
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return false;
    }
  }
  bool served = false;
  {
    // Lives in its own block so that its destructor can send the TLS close while the socket is
    // still open.
    Connection connection(sock, ssl);
    // left == 1 marks the last request allowed and is passed on to process_request: with a maximum
    // of 5, that is the fifth.
    for (std::size_t left = keep_alive_max_count_;
         left > 0 && connection.waitForRequest(keep_alive_timeout_sec_, svr_sock_); --left) {
      HeadScan scan(limits_);
      auto state = HeadScan::State::more;
      // Scans before filling, because the previous read may already have brought in the next
      // request, whole or in part.
      while ((state = scan.scan(connection.buffered())) == HeadScan::State::more &&
             connection.fill()) {
      }
      if (state == HeadScan::State::more) break;  // ended or timed out within the head
      const std::string_view seen = connection.buffered().substr(scan.start());
      // Copied, since the buffer it comes from changes below. With no space in sight it takes
      // everything seen, which does no harm as refuse only compares it with "HEAD".
      const std::string method(seen.substr(0, seen.find(' ')));
      if (state == HeadScan::State::refused) {
        refuse(connection, method, scan.refusal());
        break;
      }
      // Drops the empty lines, so the library starts at the request line and offsets shift down by
      // start(): with start 2 and end 40, the head is now the first 38 bytes.
      connection.consume(scan.start());
      if (auto refusal =
              judgeHead(connection.buffered().substr(0, scan.end() - scan.start()), bodyLimit_)) {
        refuse(connection, method, *refusal);
        break;
      }
      bool closed = false;
      connection.endAfterAnswer = false;
      closeAfterThisAnswer = &connection.endAfterAnswer;
      // The library reads the judged head again from the buffer, then any body after it. The
      // callback hands it the SSL object, which is null without TLS.
      served = process_request(connection, left == 1, closed,
                               [ssl](httplib::Request& req) { req.ssl = ssl; });
      closeAfterThisAnswer = nullptr;
      if (!served || closed || connection.endAfterAnswer) break;
    }
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return served;
}

}  // namespace trov::service
