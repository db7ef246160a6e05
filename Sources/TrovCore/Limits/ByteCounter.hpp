#pragma once

#include <cstdint>
#include <mutex>

namespace trov {

// Bytes of a chunk that an office-node attempt has handed to its connection:
// written by the attempt's progress callback, read by the stall watch.
class ByteCounter {
 public:
  std::int64_t value() const {
    std::lock_guard lock(mutex_);
    return n_;
  }
  void store(std::int64_t n) {
    std::lock_guard lock(mutex_);
    n_ = n;
  }

 private:
  mutable std::mutex mutex_;
  std::int64_t n_ = 0;
};

}  // namespace trov
