#pragma once

// The service's HTTP/1.1 server, over plain TCP or TLS. Connections are read
// without a thread until a request's head has come whole and passed the head
// rules; only then does a thread run the handler, which reads the body (as
// Boost.Beast's parser frames it) and gives the answer. A connection is kept
// for the next request only when its head and the whole body it announced
// were read; what came after a body that was not is never read as a request.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HeadRules.hpp"

namespace trov::service {

// How long a connection may keep the server waiting.
struct ConnectionTiming {
  // For the first byte of a request, on a new or a kept-alive connection
  // (the TLS handshake included); then the connection ends quietly.
  std::chrono::milliseconds firstByte{10'000};
  // From a request's first byte to the end of its head (408 beyond).
  std::chrono::milliseconds wholeHead{10'000};
  // A body may stop for at most this long at a time, and must come at
  // `bodyBytesPerSecond` on average: each byte buys 1/rate seconds more, up
  // to this much ahead (408 beyond). Paced uploads send a piece of up to
  // 256 KiB at least every 45 s, or give up themselves.
  std::chrono::milliseconds bodyStill{60'000};
  std::int64_t bodyBytesPerSecond = 1024;
  // For each write of an answer to move.
  std::chrono::milliseconds writeStill{300'000};
};

// One request as its head came.
struct Request {
  std::string method;
  std::string target;  // its path and query, as sent (of an absolute-form target, these)
  std::string path;    // the target's path, percent-decoded
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string remoteAddress;
  int remotePort = 0;

  bool has(std::string_view name) const;
  // The first value of a header (names compared without regard to case);
  // empty when there is none.
  std::string header(std::string_view name) const;
};

// A request's body, read as it comes.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Hands every piece of what is left of the body to `sink` until the body
  // ends: true when it came whole. False when the sink says stop, or when
  // the body broke off, came too slowly or was not well framed; in those
  // last two `problem()` says why, and the server answers with that
  // refusal, whatever the handler answers.
  virtual bool read(const std::function<bool(const char*, std::size_t)>& sink) = 0;
  virtual std::optional<Refusal> problem() const = 0;
};

// The answer a handler gives.
struct Response {
  using Write = std::function<bool(const char*, std::size_t)>;
  // Bytes written as they are made: `produce` is called with how many have
  // gone so far until `size` have; either it or `write` returning false
  // ends the connection part-way.
  struct Stream {
    std::int64_t size = 0;
    std::function<bool(std::int64_t offset, const Write& write)> produce;
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType;  // none: no Content-Type
  std::string body;
  std::optional<Stream> stream;  // instead of `body`
  bool none = false;             // no answer at all: the connection ends
};

class HttpServer {
 public:
  // Runs on a thread of the server's, once per request.
  using Handler = std::function<void(const Request&, BodyReader&, Response&)>;

  HttpServer(HeadLimits limits, BodyLimit bodyLimit, ConnectionTiming timing, Handler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Serves https from now on. False when the certificate chain or the key
  // (PEM files) cannot be used.
  bool useTls(const std::filesystem::path& certificate, const std::filesystem::path& key);

  // Binds and serves (port 0: any free one). Returns the port; throws
  // std::runtime_error when the address cannot be bound.
  int listen(const std::string& host, int port);
  // Stops listening, ends every connection and waits for every handler.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace trov::service
