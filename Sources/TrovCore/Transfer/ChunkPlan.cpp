#include "TrovCore/Transfer/ChunkPlan.hpp"

#include <algorithm>
#include <unordered_set>

namespace trov {

ChunkPlan::ChunkPlan(std::int64_t fileSize, std::int64_t chunkSize)
    : fileSize_(fileSize), chunkSize_(chunkSize) {
  if (chunkSize < 1) throw BadPlan("chunk size must be positive");
  if (fileSize < 0) throw BadPlan("file size cannot be negative");
}

// (fileSize - 1) / chunkSize + 1 rounds up like (fileSize + chunkSize - 1) /
// chunkSize but cannot overflow, whatever the chunk size.
std::int64_t ChunkPlan::count() const {
  return fileSize_ == 0 ? 0 : (fileSize_ - 1) / chunkSize_ + 1;
}

ChunkPlan::Range ChunkPlan::range(std::int64_t index) const {
  if (index < 0 || index >= count()) throw std::out_of_range("no such chunk");
  // index < count() keeps start at most fileSize - 1; the end is reached by
  // what is left rather than by start + chunkSize, which could overflow.
  const std::int64_t start = index * chunkSize_;
  return {start, start + std::min(chunkSize_, fileSize_ - start)};
}

std::int64_t ChunkPlan::length(std::int64_t index) const {
  const Range r = range(index);
  return r.upper - r.lower;
}

namespace {
std::unordered_set<std::int64_t> existing(std::span<const std::int64_t> have, std::int64_t count) {
  std::unordered_set<std::int64_t> out;
  for (const std::int64_t i : have) {
    if (i >= 0 && i < count) out.insert(i);
  }
  return out;
}
}  // namespace

std::vector<std::int64_t> ChunkPlan::missing(std::span<const std::int64_t> have) const {
  const std::int64_t n = count();
  const auto held = existing(have, n);
  std::vector<std::int64_t> out;
  for (std::int64_t i = 0; i < n; ++i) {
    if (!held.contains(i)) out.push_back(i);
  }
  return out;
}

std::int64_t ChunkPlan::bytesDone(std::span<const std::int64_t> have) const {
  std::int64_t total = 0;
  for (const std::int64_t i : existing(have, count())) total += length(i);
  return total;
}

}  // namespace trov
