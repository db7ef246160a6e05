#pragma once

// What the service takes in a request's head, judged on the bytes as they
// arrive and before the HTTP parser reads them: bounds on each line and on
// the whole, and the rules a public server keeps (one clear body length, no
// folded lines, a Host for HTTP/1.1). Each refusal carries its status and a
// sentence that shows the offending bytes.

#include <cstdint>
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
  std::size_t start_ = 0;    // past the empty lines before the request line
  std::size_t next_ = 0;     // where the next line not yet judged begins
  std::size_t checked_ = 0;  // how far the request line's bytes were looked at
  std::size_t lines_ = 0;    // lines judged, the request line included
  std::size_t end_ = 0;
  Refusal refusal_;
};

// Judges a whole head (request line, header lines and the empty line, each
// ended by CR LF): its request line and address, each header line, its
// Host, and the length of the body it announces against what its address
// takes.
std::optional<Refusal> judgeHead(std::string_view head, const BodyLimit& bodyLimit);

// The path and query of a target the head judge let through: an
// absolute-form target ("http://host:port/path?query") gives its path and
// query ("/" when it has none), any other stays as it is.
std::string originForm(std::string_view target);

// Bytes for a sentence: well-formed UTF-8 and printable ASCII as they are,
// every other byte (and "%") as %XX.
std::string escapedBytes(std::string_view bytes);

}  // namespace trov::service
