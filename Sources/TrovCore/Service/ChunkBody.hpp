#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/Clock.hpp"
#include "Platform/HttpSession.hpp"

namespace trov {

class TokenBucket;

// The body of one HTTPS chunk attempt: `length` bytes of `file` from
// `offset`, read in pieces of at most 262,144 bytes and never held whole in
// memory. Unpaced, the session's own pulls read the file, on the caller's
// thread; paced, a writer thread copies it through a bound stream pair at
// the bucket's rate. Either way the first thing that goes wrong with the
// file is kept as a sentence for the person, and `progress` hears the bytes
// handed on so far after every piece.
class ChunkBody {
 public:
  using Progress = std::function<void(std::int64_t)>;

  static std::unique_ptr<ChunkBody> make(std::filesystem::path file, std::int64_t offset,
                                         std::int64_t length, TokenBucket* limiter,
                                         Progress progress, const Clock& clock, Sleeper& sleeper);
  // Unpaced, from bytes already in memory (a small file its caller read
  // whole): no file is opened. The bytes must outlive the body.
  static std::unique_ptr<ChunkBody> make(std::span<const std::byte> bytes, Progress progress);
  virtual ~ChunkBody() = default;

  virtual BodySource& source() = 0;
  // Bytes handed on so far; read by the stall watch from its own thread.
  virtual std::int64_t movedBytes() const = 0;
  // What went wrong with the file ("Could not open …", "Could not read …",
  // "… is shorter than it was. Was it changed?"), if anything. A body
  // stream that refused bytes because the request had already ended is not
  // one: the request's own outcome says more.
  virtual std::optional<std::string> fileFailure() const = 0;
  // Stops a writer at its next look; nothing for a body read in place.
  virtual void stop() = 0;
};

}  // namespace trov
