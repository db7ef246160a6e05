#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Progress.hpp"
#include "Platform/TlsStream.hpp"
#include "TrovCore/Nodes/LANRoute.hpp"

namespace trov {

class TokenBucket;

// One HTTP/1.1 exchange with an office-network node inside TLS: its own
// connection per request ("Connection: close"), closed on every path. It
// never judges the status; the caller does.
//
// Errors: a LANTransfer::Failure for anything wrong with the node (the
// caller marks it bad and falls back to HTTPS), Cancelled when the stop
// token fires, and FileError unchanged for local file trouble.
class LANTransfer {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
    std::string body;                            // empty when the body went to a file
    bool operator==(const Response&) const = default;
  };

  class Failure : public std::exception {
   public:
    enum class Kind { connect, badAnswer, status, certificate, shortBody, cancelled };

    static Failure connect(std::string reason) { return Failure(Kind::connect, std::move(reason)); }
    static Failure badAnswer(std::string what) { return Failure(Kind::badAnswer, std::move(what)); }
    static Failure status(int code, std::string message) {
      return Failure(Kind::status, std::move(message), code);
    }
    static Failure certificate() { return Failure(Kind::certificate); }
    static Failure shortBody() { return Failure(Kind::shortBody); }
    // The connection was given up before it was ready.
    static Failure cancelled() { return Failure(Kind::cancelled); }

    Kind kind() const { return kind_; }
    // The reason of connect, what was wrong for badAnswer, the message of status.
    const std::string& detail() const { return detail_; }
    int code() const { return code_; }  // status only

    // The fixed English sentence for the failure.
    const std::string& errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const Failure& other) const {
      return kind_ == other.kind_ && detail_ == other.detail_ && code_ == other.code_;
    }

   private:
    Failure(Kind kind, std::string detail = {}, int code = 0);
    Kind kind_;
    std::string detail_;
    int code_;
    std::string description_;
  };

  // Receives body bytes as they arrive; throws FileError when it cannot
  // write them.
  using BodyWriter = std::function<void(std::string_view)>;

  // The connector carries the trust anchors (the system's unless a test
  // gives its own) and the time-outs; the clock and sleeper pace uploads.
  explicit LANTransfer(std::shared_ptr<const TlsConnector> connector = makeTlsConnector(),
                       const Clock& clock = SystemClock::shared(),
                       Sleeper& sleeper = SystemClock::shared());

  // A small request with its body in memory. "Content-Length" follows the
  // caller's headers when there is a body (an empty one too), and is "0"
  // for a "POST" without one.
  Response request(std::string_view method, const LANRoute& route, const Headers& headers,
                   const std::optional<std::string>& body, std::stop_token stop = {}) const;

  // PUT of `length` bytes of `file` from `offset`, in pieces of at most
  // 262,144 bytes, each paced by the limiter when one is given. `progress`
  // gets the bytes sent so far after each piece.
  Response put(const std::filesystem::path& file, std::int64_t offset, std::int64_t length,
               std::string_view contentType, const LANRoute& route, TokenBucket* limiter,
               const Headers& headers, const std::function<void(std::int64_t)>& progress,
               std::stop_token stop = {}) const;

  // GET into a file. The destination is replaced only once the request is
  // out; after a failure part way, what arrived stays there. The progress,
  // when given, gets the announced length (at least 1) as its total and
  // follows the bytes written.
  Response get(const LANRoute& route, const std::filesystem::path& to, Progress* progress,
               std::stop_token stop = {}) const;

  // ---- the connection and message layer beneath ----------------------------

  // A connection to the route's ip and port that proved the route's host.
  // Throws connect ("bad port" for a port outside 0…65535), certificate, or
  // cancelled when the token stops before it is ready.
  std::unique_ptr<TlsStream> open(const LANRoute& route, std::stop_token stop = {}) const;

  // Request line, Host, "Connection: close", User-Agent, then the given
  // pairs, each line ending CR LF, and an empty line. CR and LF are dropped
  // from every piece so that nothing can add a line of its own.
  static std::string head(std::string_view method, const LANRoute& route, const Headers& headers);

  static void send(TlsStream& connection, std::string_view bytes, std::stop_token stop = {});
  static TlsStream::Chunk receive(TlsStream& connection, std::stop_token stop = {});

  // Reads one response: a head of at most 65,536 bytes, then a body framed
  // by Content-Length or by the end of the stream. A malformed or negative
  // Content-Length, bytes past it and any transfer coding are bad answers
  // (so the caller falls back to HTTPS); a body that ends early is
  // shortBody. With a writer the body goes there as it arrives (and
  // progress follows it); without, it is kept in memory.
  static Response readResponse(TlsStream& connection, const BodyWriter& writer, Progress* progress,
                               std::stop_token stop = {});

 private:
  std::shared_ptr<const TlsConnector> connector_;
  const Clock& clock_;
  Sleeper& sleeper_;
};

}  // namespace trov
