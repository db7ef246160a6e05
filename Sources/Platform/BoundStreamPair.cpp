/*
 * Passes bytes from a writer to a reader through a ring of fixed size, with one mutex guarding
 * both ends. A writer can sleep in waitForSpace until pull makes room; the reader does not block
 * but is told to wait, and the wake function given to start signals new bytes or the end. close
 * ends the writing side and leaves the held bytes to be pulled, while finish ends the reading side
 * and makes later writes fail.
 */
#include "Platform/BoundStreamPair.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "Platform/BufferPool.hpp"

namespace trov {

struct BoundStreamPair::State {
  // A capacity of at least 1 keeps the modulo in write and pull from dividing by zero.
  explicit State(std::size_t capacity)
      : capacity(std::max<std::size_t>(1, capacity)),
        buffer(BufferPool::shared().take(this->capacity)) {}
  std::mutex mutex;
  std::condition_variable_any changed;
  std::size_t capacity;
  // A ring of `capacity` bytes, never cleared: only written bytes are read.
  BufferPool::Buffer buffer;
  std::size_t head = 0;   // next byte to read
  std::size_t size = 0;   // bytes held
  bool closed = false;    // the writer is done
  bool finished = false;  // the reader is done
  // Called with the mutex held, so it must not call back into this object.
  std::function<void()> wake;

  std::size_t space() const { return capacity - size; }
};

BoundStreamPair::BoundStreamPair(std::size_t bufferSize)
    : state_(std::make_shared<State>(bufferSize)) {}

BoundStreamPair::~BoundStreamPair() = default;

bool BoundStreamPair::hasSpaceAvailable() const {
  std::lock_guard lock(state_->mutex);
  return !state_->finished && state_->space() > 0;
}

bool BoundStreamPair::waitForSpace(std::stop_token stop) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, stop, [&] { return state_->finished || state_->space() > 0; });
  // The wait also ends on a stop request, so the conditions are tested again; a stop gives false
  // even when there is space.
  return !state_->finished && state_->space() > 0 && !stop.stop_requested();
}

std::ptrdiff_t BoundStreamPair::write(std::span<const std::byte> bytes) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.finished) return -1;
  if (s.closed) return -1;
  std::size_t n = std::min(bytes.size(), s.space());
  // With capacity 8, head 6 and size 1, writing 4 bytes starts at 7: one byte fits before the end
  // and three go to the front.
  std::size_t tail = (s.head + s.size) % s.capacity;
  std::size_t first = std::min(n, s.capacity - tail);
  std::memcpy(s.buffer.data() + tail, bytes.data(), first);
  std::memcpy(s.buffer.data(), bytes.data() + first, n - first);
  s.size += n;
  // Waking under the lock keeps finish() from returning while a wake is
  // still on its way to a session that may be gone.
  if (n > 0 && s.wake) s.wake();
  return static_cast<std::ptrdiff_t>(n);
}

void BoundStreamPair::close() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.closed) return;
  s.closed = true;
  if (s.wake) s.wake();
}

void BoundStreamPair::start(std::function<void()> wake) {
  std::lock_guard lock(state_->mutex);
  // Bytes written before this call cause no wake of their own.
  state_->wake = std::move(wake);
}

BodySource::Pull BoundStreamPair::pull(std::span<std::byte> into) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  // The end is reported only once the ring is empty, so bytes written before close are still
  // delivered.
  if (s.size == 0) return {s.closed ? Pull::Kind::end : Pull::Kind::wait, 0};
  std::size_t n = std::min(into.size(), s.size);
  std::size_t first = std::min(n, s.capacity - s.head);
  std::memcpy(into.data(), s.buffer.data() + s.head, first);
  std::memcpy(into.data() + first, s.buffer.data(), n - first);
  s.head = (s.head + n) % s.capacity;
  s.size -= n;
  s.changed.notify_all();
  return {Pull::Kind::bytes, n};
}

void BoundStreamPair::finish() {
  std::lock_guard lock(state_->mutex);
  state_->finished = true;
  state_->wake = nullptr;
  // Releases a writer asleep in waitForSpace, which then returns false.
  state_->changed.notify_all();
}

}  // namespace trov
