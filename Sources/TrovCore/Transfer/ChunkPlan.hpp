#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace trov {

// Cuts a file into numbered chunks of the size the service chose. Every
// chunk is chunkSize long except the last, which holds the rest; an empty
// file has none. The chunk size comes off the wire, so nothing here may
// overflow for any positive 64-bit size.
class ChunkPlan {
 public:
  class BadPlan : public std::invalid_argument {
   public:
    explicit BadPlan(std::string reason)
        : std::invalid_argument(reason), reason(std::move(reason)) {}
    bool operator==(const BadPlan& other) const { return reason == other.reason; }
    std::string reason;
  };

  // A half-open byte range [lower, upper).
  struct Range {
    std::int64_t lower;
    std::int64_t upper;
    bool operator==(const Range&) const = default;
  };

  // Throws BadPlan: the chunk size is checked first.
  ChunkPlan(std::int64_t fileSize, std::int64_t chunkSize);

  std::int64_t count() const;
  // Only for an index in [0, count()); throws std::out_of_range otherwise.
  Range range(std::int64_t index) const;
  std::int64_t length(std::int64_t index) const;

  // Chunks not named in `have`, ascending. `have` may hold repeats and
  // indexes that do not exist; those are ignored.
  std::vector<std::int64_t> missing(std::span<const std::int64_t> have) const;
  // Bytes covered by the distinct existing chunks named in `have`.
  std::int64_t bytesDone(std::span<const std::int64_t> have) const;

  std::int64_t fileSize() const { return fileSize_; }
  std::int64_t chunkSize() const { return chunkSize_; }

  bool operator==(const ChunkPlan&) const = default;

 private:
  std::int64_t fileSize_;
  std::int64_t chunkSize_;
};

}  // namespace trov
