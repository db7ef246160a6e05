/*
 * Sends one HTTP/1.1 request to a node over TLS and reads the one answer, with a fresh connection
 * each time. The public calls open the connection, write a head made by `head`, send the body if
 * there is one, and end in readResponse, which gathers the body in memory or hands it to a writer.
 * TLS errors become Failure on the way out, while file errors keep their own type. A stop during
 * connecting is reported as Failure, but one noticed between pieces of a body is thrown as
 * Cancelled, so callers must expect both.
 */
#include "TrovCore/Nodes/LANTransfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"
#include "Platform/UniqueFd.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"

namespace trov {

namespace {

// Counts the bytes before the blank line that ends the head.
constexpr std::size_t kHeadLimit = 65'536;
// The most that one read asks for; it limits neither the head nor the body.
constexpr std::size_t kReceiveLimit = 1'048'576;
// A body kept in memory is a service API answer, which is small; a node that
// sends more is not answering what was asked.
constexpr std::int64_t kMemoryBodyLimit = 4 * 1'048'576;
// A chunk is read and sent in pieces of this size, and between them the stop request, the rate
// limit and the progress report get their turn.
constexpr std::int64_t kPieceSize = 262'144;
constexpr const char* kUserAgent = "Trov/1.0 (macOS; LAN)";

using Failure = LANTransfer::Failure;

std::string describe(Failure::Kind kind, const std::string& detail, int code) {
  switch (kind) {
    case Failure::Kind::connect:
      return "Could not reach the node on this network: " + detail;
    case Failure::Kind::badAnswer:
      return "The node on this network answered with something unexpected (" + detail + ").";
    case Failure::Kind::status:
      // Only a status failure without its own text falls back on the code.
      return detail.empty() ? "The node answered " + std::to_string(code) + "." : detail;
    case Failure::Kind::certificate:
      return "The node on this network did not prove its name.";
    case Failure::Kind::shortBody:
      return "The node sent less than it said it would.";
    case Failure::Kind::cancelled:
      return "Cancelled.";
  }
  // Reached only by a value outside the enum; the switch returns for each kind.
  return {};
}

// TLS-layer trouble is the node not proving its name; the rest is reach.
template <class Work>
auto mapped(Work work) {
  // Only TlsError is translated. Cancelled and whatever else the work throws pass through
  // unchanged.
  try {
    return work();
  } catch (const TlsError& e) {
    if (e.kind() == TlsError::Kind::tls) throw Failure::certificate();
    throw Failure::connect(e.what());
  }
}

// Closes the connection on every way out, success included.
struct Closing {
  TlsStream& connection;
  ~Closing() { connection.close(); }
};

[[noreturn]] void fileError(const std::string& what, const std::filesystem::path& path) {
  // Saved first, because building the message may itself change errno.
  const int err = errno;
  throw FileError(what + " " + path.string() + ": " + std::strerror(err), err);
}

// A line break inside a value would end its header line early, and the rest would be read as a
// header of its own.
std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

template <class Int>
std::optional<Int> decimal(std::string_view text, bool allowSign) {
  // from_chars takes no leading plus, so it is removed here. "+-5" keeps its plus and is therefore
  // refused instead of being read as -5.
  if (allowSign && text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  // The digit check matters for signed types, for which from_chars would accept "-5".
  if (text.empty() || (!allowSign && !std::all_of(text.begin(), text.end(),
                                                  [](char c) { return c >= '0' && c <= '9'; })))
    return std::nullopt;
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for the type, or anything left after it, gives no value: "12a" is not 12.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct Head {
  int status;
  std::map<std::string, std::string> headers;
  std::optional<std::int64_t> contentLength;
};

Head parseHead(std::string_view head) {
  if (!isValidUtf8(head)) throw Failure::badAnswer("header");
  std::vector<std::string_view> lines;
  // The head comes without its closing blank line, so the last line has no line break and runs to
  // the end of the text.
  for (std::size_t start = 0;;) {
    const auto end = head.find("\r\n", start);
    lines.push_back(head.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 2;
  }

  // Status line: HTTP/1.x and a three-digit code are what count; the reason
  // phrase (the rest of the line) is not looked at.
  const std::string_view statusLine = lines.front();
  std::vector<std::string_view> parts;
  std::size_t at = 0;
  // "HTTP/1.1 200 OK" gives "HTTP/1.1" and "200". Runs of spaces are skipped, and a line with
  // fewer than two words leaves the loop early and fails the check below.
  while (parts.size() < 2) {
    at = statusLine.find_first_not_of(' ', at);
    if (at == std::string_view::npos) break;
    const auto end = statusLine.find(' ', at);
    parts.push_back(statusLine.substr(at, end == std::string_view::npos ? end : end - at));
    at = end;
  }
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  // The sizes are tested before the characters are indexed, so this order must stay.
  const bool wellFormed = parts.size() == 2 && parts[0].size() == 8 &&
                          parts[0].starts_with("HTTP/1.") && isDigit(parts[0][7]) &&
                          parts[1].size() == 3 && parts[1][0] >= '1' && parts[1][0] <= '9' &&
                          isDigit(parts[1][1]) && isDigit(parts[1][2]);
  if (!wellFormed) throw Failure::badAnswer(std::string(statusLine));

  // The optional can be read unchecked because the code was just found to be three digits.
  Head out{*decimal<int>(parts[1], false), {}, std::nullopt};
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    // A line without a colon is skipped and does not spoil the answer.
    if (colon == std::string_view::npos) continue;
    // Names are stored in lower case, and the lookups below and in callers have to use that form.
    std::string name = unicodeLowercased(trimmed(lines[i].substr(0, colon)));
    std::string value(trimmed(lines[i].substr(colon + 1)));
    // Two different lengths leave the end of the body open to guessing.
    if (const auto seen = out.headers.find(name);
        name == "content-length" && seen != out.headers.end() && seen->second != value)
      throw Failure::badAnswer("content lengths " + seen->second + " and " + value);
    // Of a repeated header the last value stays; only differing content lengths are refused above.
    out.headers.insert_or_assign(std::move(name), std::move(value));
  }

  // Only a plain body framed by its length or by the end of the stream is
  // read; anything else would be taken for a body it is not.
  if (const auto coding = out.headers.find("transfer-encoding");
      coding != out.headers.end() && unicodeLowercased(coding->second) != "identity")
    throw Failure::badAnswer("transfer encoding " + coding->second);
  if (const auto length = out.headers.find("content-length"); length != out.headers.end()) {
    // Digits only: an empty value, "-1" and "10, 10" are all refused, as is a length beyond 64
    // bits.
    out.contentLength = decimal<std::int64_t>(length->second, false);
    if (!out.contentLength) throw Failure::badAnswer("content length " + length->second);
  }
  return out;
}

}  // namespace

// The text is built from detail_, since the parameter has been moved from by then. Members are
// initialised in the order of their declaration, so detail_ must be declared before description_.
LANTransfer::Failure::Failure(Kind kind, std::string detail, int code)
    : kind_(kind),
      detail_(std::move(detail)),
      code_(code),
      description_(describe(kind, detail_, code)) {}

LANTransfer::LANTransfer(std::shared_ptr<const TlsConnector> connector, const Clock& clock,
                         Sleeper& sleeper)
    : connector_(std::move(connector)), clock_(clock), sleeper_(sleeper) {}

std::unique_ptr<TlsStream> LANTransfer::open(const LANRoute& route, std::stop_token stop) const {
  // Checked before connecting, since a port has only 16 bits and a larger number could not be
  // meant literally.
  if (route.port < 0 || route.port > 65535) throw Failure::connect("bad port");
  try {
    // The connection goes to the ip, while the host travels along as the name the node has to
    // prove.
    return mapped([&] { return connector_->connect({route.ip, route.port, route.host}, stop); });
  } catch (const Cancelled&) {
    throw Failure::cancelled();  // given up before it was ready
  }
}

std::string LANTransfer::head(std::string_view method, const LANRoute& route,
                              const Headers& headers) {
  std::string text =
      withoutLineBreaks(method) + " " + withoutLineBreaks(route.requestTarget()) + " HTTP/1.1\r\n";
  text += "Host: " + withoutLineBreaks(route.host) + "\r\n";
  // One request per connection: this is what lets the end of the stream mark the end of a body
  // sent without a length.
  text += "Connection: close\r\n";
  text += std::string("User-Agent: ") + kUserAgent + "\r\n";
  // The caller's headers are added after the fixed ones and replace none of them.
  for (const auto& [name, value] : headers)
    text += withoutLineBreaks(name) + ": " + withoutLineBreaks(value) + "\r\n";
  text += "\r\n";
  return text;
}

void LANTransfer::send(TlsStream& connection, std::string_view bytes, std::stop_token stop) {
  mapped([&] { connection.write(bytes, stop); });
}

TlsStream::Chunk LANTransfer::receive(TlsStream& connection, std::stop_token stop) {
  return mapped([&] { return connection.read(kReceiveLimit, stop); });
}

LANTransfer::Response LANTransfer::readResponse(TlsStream& connection, const BodyWriter& writer,
                                                Progress* progress, std::stop_token stop) {
  std::string buffer;
  bool ended = false;
  std::size_t headEnd;
  for (;;) {
    // The blank line may be split between two reads. If the buffer ends in "\r\n\r" and the next
    // read starts with "\n", the search must begin three bytes back to find it; starting at 0 each
    // time would rescan the whole head.
    const std::size_t searchFrom = buffer.size() < 3 ? 0 : buffer.size() - 3;
    auto chunk = receive(connection, stop);
    buffer += chunk.bytes;
    ended = chunk.ended;
    // Searched before `ended` is looked at, because the last bytes and the end of the stream can
    // arrive in one chunk.
    headEnd = buffer.find("\r\n\r\n", searchFrom);
    if (headEnd != std::string::npos) break;
    if (ended) throw Failure::badAnswer("no header");
    // Three bytes more may be the start of the line that ends the head.
    if (buffer.size() > kHeadLimit + 3) throw Failure::badAnswer("header too long");
  }
  // Still needed after the loop: a single read can bring up to 1,048,576 bytes, enough to hold an
  // overlong head together with its end.
  if (headEnd > kHeadLimit) throw Failure::badAnswer("header too long");

  Head parsed = parseHead(std::string_view(buffer).substr(0, headEnd));
  // Whatever came after the four bytes of the blank line is already body and must not be lost.
  Response response{parsed.status, std::move(parsed.headers), buffer.substr(headEnd + 4)};
  buffer.clear();
  const auto length = parsed.contentLength;

  // `received` counts what came from the node, `written` what the writer has taken; only the
  // second drives the progress.
  std::int64_t received = static_cast<std::int64_t>(response.body.size());
  std::int64_t written = 0;
  const auto tooMuch = [&] {
    if (length && received > *length) throw Failure::badAnswer("more than the content length");
    if (!writer && received > kMemoryBodyLimit) throw Failure::badAnswer("body too large");
  };
  // The announced length alone is enough to refuse, before any more is read.
  if (!writer && length && *length > kMemoryBodyLimit) throw Failure::badAnswer("body too large");
  const auto deliver = [&](std::string_view bytes) {
    if (!writer) {
      response.body += bytes;
      return;
    }
    if (!bytes.empty()) writer(bytes);
    written += static_cast<std::int64_t>(bytes.size());
    if (progress) progress->setCompletedUnitCount(written);
  };

  tooMuch();
  if (writer) {
    // A total of at least 1 keeps an empty body from giving the progress a total of zero.
    if (length && progress) progress->setTotalUnitCount(std::max<std::int64_t>(*length, 1));
    // Taken out of the response, so with a writer the returned body is empty and these first bytes
    // go the same way as the later ones.
    const std::string first = std::exchange(response.body, {});
    deliver(first);
  }

  for (;;) {
    // With a length the loop ends without waiting for the node to close. For length 10 with 4
    // bytes already here, 6 more finish it; a stream that ends after 7 is a short body. Length 0
    // leaves at once.
    if (length && received >= *length) break;
    if (ended) {
      if (length) throw Failure::shortBody();
      break;
    }
    if (stop.stop_requested()) throw Cancelled();
    auto chunk = receive(connection, stop);
    ended = chunk.ended;
    received += static_cast<std::int64_t>(chunk.bytes.size());
    // Checked before delivery, so bytes beyond the length or the memory limit reach neither the
    // writer nor the body.
    tooMuch();
    deliver(chunk.bytes);
  }
  // The status is not judged here. A 404 returns like a 200, and with a writer its body has been
  // written too, so the caller must look at the status.
  return response;
}

LANTransfer::Response LANTransfer::request(std::string_view method, const LANRoute& route,
                                           const Headers& headers,
                                           const std::optional<std::string>& body,
                                           std::stop_token stop) const {
  Headers all = headers;
  // An empty body that is present still announces length 0, as does a POST without one; other
  // methods without a body announce nothing.
  if (body) {
    all.emplace_back("Content-Length", std::to_string(body->size()));
  } else if (method == "POST") {
    all.emplace_back("Content-Length", "0");
  }
  auto connection = open(route, stop);
  // Declared after the connection and so destroyed before it, while the stream still exists.
  Closing closing{*connection};
  std::string message = head(method, route, all);
  if (body) message += *body;
  send(*connection, message, stop);
  return readResponse(*connection, {}, nullptr, stop);
}

LANTransfer::Response LANTransfer::put(const std::filesystem::path& file, std::int64_t offset,
                                       std::int64_t length, std::string_view contentType,
                                       const LANRoute& route, TokenBucket* limiter,
                                       const Headers& headers,
                                       const std::function<void(std::int64_t)>& progress,
                                       std::stop_token stop) const {
  // The file first: no connection is made for a file that cannot be read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fileError("cannot open", file);
  // Moves to the start of the chunk; the reads below carry on from there.
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
    fileError("cannot move to the chunk in", file);

  auto connection = open(route, stop);
  Closing closing{*connection};
  // The length is promised before any of the file is read, so exactly that many bytes must follow.
  Headers all{{"Content-Type", std::string(contentType)},
              {"Content-Length", std::to_string(length)}};
  all.insert(all.end(), headers.begin(), headers.end());
  send(*connection, head("PUT", route, all), stop);

  std::string piece;
  for (std::int64_t sent = 0; sent < length;) {
    if (stop.stop_requested()) throw Cancelled();
    // For a length of 600,000 the pieces are 262,144, 262,144 and 75,712, provided each read
    // returns all it was asked for.
    piece.resize(static_cast<std::size_t>(std::min(length - sent, kPieceSize)));
    ssize_t got;
    do {
      // A read interrupted by a signal has failed without any data and is simply repeated.
      got = ::read(fd.get(), piece.data(), piece.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) fileError("cannot read", file);
    if (got == 0) throw Failure::shortBody();  // the file is shorter than announced
    // A read may return less than asked; without this cut, leftover bytes would be sent as part of
    // the file.
    piece.resize(static_cast<std::size_t>(got));
    // Waits before sending, and for the bytes really read, not for the size of the piece.
    if (limiter) waitForBucket(*limiter, got, clock_, sleeper_, stop);
    send(*connection, piece, stop);
    sent += got;
    // Counted from the start of this chunk, not of the file.
    if (progress) progress(sent);
  }
  return readResponse(*connection, {}, nullptr, stop);
}

LANTransfer::Response LANTransfer::get(const LANRoute& route, const std::filesystem::path& to,
                                       Progress* progress, std::stop_token stop) const {
  auto connection = open(route, stop);
  Closing closing{*connection};
  send(*connection, head("GET", route, {}), stop);

  // Only now, with the request out, is the destination replaced.
  std::error_code ignored;
  // The result is ignored because a missing file is the usual case, and a file that could not be
  // removed is truncated by the open below.
  std::filesystem::remove(to, ignored);
  if (to.has_parent_path()) createFolder(to.parent_path());
  UniqueFd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) fileError("cannot create", to);
  const BodyWriter writer = [&](std::string_view bytes) {
    // One write may take only part of the bytes, so the rest is offered again until nothing is
    // left.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fileError("cannot write", to);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  // If reading fails midway, what was written so far stays at `to`; the exception is the caller's
  // sign that the file is incomplete.
  return readResponse(*connection, writer, progress, stop);
}

}  // namespace trov
