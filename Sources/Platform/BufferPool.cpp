/*
 * Hands out large byte buffers and takes them back for reuse. take() looks for a free buffer of
 * the rounded size before allocating, and a Buffer that is destroyed or overwritten returns its
 * bytes through give(). The free lists are shared between threads under one mutex.
 */
#include "Platform/BufferPool.hpp"

#include <algorithm>
#include <bit>
#include <utility>

namespace trov {

BufferPool::Buffer::Buffer(Buffer&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      bytes_(std::move(other.bytes_)),
      size_(std::exchange(other.size_, 0)) {}

BufferPool::Buffer& BufferPool::Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

BufferPool::Buffer::~Buffer() {
  release();
}

// A null pool_ means the bytes are simply freed. The fields are cleared afterwards, so a second
// release() does nothing.
void BufferPool::Buffer::release() {
  if (pool_ && bytes_) pool_->give(std::move(bytes_), size_);
  bytes_.reset();
  pool_ = nullptr;
  size_ = 0;
}

BufferPool::BufferPool(std::size_t smallest, std::size_t keep) : smallest_(smallest), keep_(keep) {}

BufferPool& BufferPool::shared() {
  static auto* pool = new BufferPool();
  return *pool;
}

// With the default `smallest` of 65'536, a request for 70'000 bytes gets 131'072, while one for
// 1'000 gets exactly 1'000 and is never kept.
BufferPool::Buffer BufferPool::take(std::size_t size) {
  size = std::max<std::size_t>(size, 1);
  if (size < smallest_)
    return Buffer(nullptr, std::make_unique_for_overwrite<std::byte[]>(size), size);
  // Kept by powers of two, so files of many sizes share a few kinds of buffer.
  size = std::bit_ceil(size);
  {
    std::lock_guard lock(mutex_);
    if (auto it = free_.find(size); it != free_.end() && !it->second.empty()) {
      auto bytes = std::move(it->second.back());
      it->second.pop_back();
      return Buffer(this, std::move(bytes), size);
    }
  }
  return Buffer(this, std::make_unique_for_overwrite<std::byte[]>(size), size);
}

void BufferPool::give(std::unique_ptr<std::byte[]> bytes, std::size_t size) {
  std::lock_guard lock(mutex_);
  auto& kept = free_[size];
  if (kept.size() < keep_) kept.push_back(std::move(bytes));
}

std::size_t BufferPool::held() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [size, kept] : free_) n += kept.size();
  return n;
}

}  // namespace trov
