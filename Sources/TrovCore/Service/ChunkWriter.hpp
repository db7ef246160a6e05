#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/Clock.hpp"

namespace trov {

class BoundStreamPair;
class TokenBucket;

// Feeds one HTTPS chunk attempt: copies `length` bytes of `file` from
// `offset` into the output side of a bound stream pair, one read of at most
// blockSize bytes at a time, each paced by the limiter, so no chunk is ever
// held whole in memory. It never throws: the first thing that goes wrong is
// kept as a sentence for the person, and the output side is closed on every
// way out, so the request sees the body end.
class ChunkWriter {
 public:
  static constexpr std::int64_t blockSize = 262'144;

  ChunkWriter(std::filesystem::path file, std::int64_t offset, std::int64_t length,
              std::shared_ptr<BoundStreamPair> output, TokenBucket* limiter,
              std::function<void(std::int64_t)> progress, const Clock& clock, Sleeper& sleeper);
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Blocks its thread until every byte is written, the writer is stopped,
  // or a failure is recorded.
  void run();

  // Takes effect at the writer's next look: before each piece, before each
  // write, and at once inside a paced or full-buffer wait.
  void stop();

  // Bytes written into the output so far; a piece cut short by a stop is
  // not counted.
  std::int64_t movedBytes() const;
  std::optional<std::string> failure() const;
  // The failure, unless it was only the body stream refusing bytes: that
  // follows from the request having ended, whose own outcome says more.
  std::optional<std::string> fileFailure() const;

 private:
  bool stopped() const { return stop_.stop_requested(); }
  void fail(std::string sentence, bool ofTheFile = true);
  void copy(int fd, const std::string& name);

  const std::filesystem::path file_;
  const std::int64_t offset_;
  const std::int64_t length_;
  const std::shared_ptr<BoundStreamPair> output_;
  TokenBucket* const limiter_;
  const std::function<void(std::int64_t)> progress_;
  const Clock& clock_;
  Sleeper& sleeper_;

  std::stop_source stop_;
  mutable std::mutex lock_;  // guards failure_, fileFailed_ and moved_
  std::optional<std::string> failure_;
  bool fileFailed_ = false;
  std::int64_t moved_ = 0;
};

}  // namespace trov
