#pragma once

// The front of the service's HTTP server: every request's head is read and
// judged here, within fixed bounds, before the HTTP library parses it. The
// library (cpp-httplib 0.11) reads a head of any size into memory, skips
// header lines it cannot parse, takes the first of two Content-Length
// headers, reads "-1" as a length of 2^64 - 1 and waits for that body, and
// never reads the body of a GET (so it would parse it as the next request);
// what it would misread is refused here with the API's JSON error, and the
// connection closed.

#include <httplib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace trov::service {

// What a request's head may hold.
struct HeadLimits {
  std::size_t requestLine = 8 * 1024;  // 414 beyond
  std::size_t headerLine = 8 * 1024;   // 431 beyond
  std::size_t headerCount = 100;       // 431 beyond
  std::size_t headBytes = 64 * 1024;   // 431 beyond
};

// Why a request is refused: its status and a sentence for the person.
struct Refusal {
  int status = 400;
  std::string message;
};

// The most bytes of body a request to this method and target may carry (0:
// none at all).
using BodyLimit = std::function<std::int64_t(std::string_view method, std::string_view target)>;

// Reads the head as it arrives. Each call gets every byte read so far (the
// same bytes as before, with more at the end) and judges only what is new.
class HeadScan {
 public:
  enum class State { more, whole, refused };

  explicit HeadScan(const HeadLimits& limits) : limits_(limits) {}
  State scan(std::string_view bytes);
  // Once whole: the empty lines before the request line (which are
  // skipped), and where the head ends (after its empty line).
  std::size_t start() const { return start_; }
  std::size_t end() const { return end_; }
  const Refusal& refusal() const { return refusal_; }

 private:
  State refuse(int status, std::string message);

  const HeadLimits& limits_;
  std::size_t start_ = 0;  // past the empty lines before the request line
  std::size_t next_ = 0;   // where the next line not yet judged begins
  std::size_t lines_ = 0;  // lines judged, the request line included
  std::size_t end_ = 0;
  Refusal refusal_;
};

// Judges a whole head (request line, header lines and the empty line, each
// ended by CR LF): its request line, each header line, and the length of
// the body it announces against what its address takes.
std::optional<Refusal> judgeHead(std::string_view head, const BodyLimit& bodyLimit);

// Bytes for a sentence: well-formed UTF-8 and printable ASCII as they are,
// every other byte (and "%") as %XX.
std::string escapedBytes(std::string_view bytes);

// The HTTP server with the front before it; over TLS when given a
// certificate and its key.
class FrontServer : public httplib::Server {
 public:
  FrontServer(HeadLimits limits, BodyLimit bodyLimit);
  ~FrontServer() override;
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;

  // Serves https from now on. False when the certificate chain or the key
  // (PEM files) cannot be used.
  bool useTls(const std::filesystem::path& certificate, const std::filesystem::path& key);

  // Once bound: lets as many connections queue as the system allows. The
  // library listens with a backlog of five, so a sixth client arriving at
  // the same moment waits a second or more for its connection.
  void widenBacklog();

  // From a handler: the connection ends once this request's answer is
  // written, since what follows it cannot be told apart (a body that broke
  // off, or one too long to read to its end).
  static void closeAfterAnswer();

 private:
  class Connection;
  bool process_and_close_socket(socket_t sock) override;
  void refuse(Connection& connection, const std::string& method, const Refusal& refusal);

  HeadLimits limits_;
  BodyLimit bodyLimit_;
  SSL_CTX* tls_ = nullptr;
};

}  // namespace trov::service
