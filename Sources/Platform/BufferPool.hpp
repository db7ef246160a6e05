#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace trov {

// Large I/O buffers, kept for the next user of the same size once released.
// Chunks are sent on threads of their own, and malloc gives each thread
// arena its own retained free space: buffers of a megabyte made and freed
// per chunk let the process grow with the number of chunks sent. Kept
// buffers bound that to the most ever in use at once.
class BufferPool {
 public:
  class Buffer {
   public:
    Buffer() = default;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();

    std::byte* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

   private:
    friend class BufferPool;
    Buffer(BufferPool* pool, std::unique_ptr<std::byte[]> bytes, std::size_t size)
        : pool_(pool), bytes_(std::move(bytes)), size_(size) {}
    void release();

    BufferPool* pool_ = nullptr;  // null: not kept when released
    std::unique_ptr<std::byte[]> bytes_;
    std::size_t size_ = 0;
  };

  // Buffers below `smallest` bytes come from malloc alone; at most `keep`
  // free buffers of each size are held.
  explicit BufferPool(std::size_t smallest = 65'536, std::size_t keep = 8);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // The process's pool; never destroyed, so buffers may outlive statics.
  static BufferPool& shared();

  // At least `size` bytes (and at least one), uninitialised; size() says
  // how many.
  Buffer take(std::size_t size);
  std::size_t held() const;  // free buffers kept, of every size

 private:
  void give(std::unique_ptr<std::byte[]> bytes, std::size_t size);

  const std::size_t smallest_;
  const std::size_t keep_;
  mutable std::mutex mutex_;
  std::map<std::size_t, std::vector<std::unique_ptr<std::byte[]>>> free_;
};

}  // namespace trov
