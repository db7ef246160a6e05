#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace trov {

// The disk work the node table decides under its lock (its notes written
// and removed, staged files handed over for removal), carried out once the
// lock is let go, one piece at a time in the order it was decided. So the
// kernel's requests that only read the table (a lookup, a file's
// attributes) never wait for the disk behind another request's note, and
// the disk sees the same steps in the same order as if they had been taken
// under the lock: a kill leaves what it left before. Whoever decided work
// carries it out, and all work decided before it, before its call returns:
// a call that noted a change returns only once the note is in its place.
class NoteWrites {
 public:
  explicit NoteWrites(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

  // Under the table's lock. Work must not take that lock.
  void put(std::function<void()> work);
  // How much work was ever put; under the table's lock.
  std::uint64_t decided() const { return last_; }
  // Away from the table's lock: carries out work up to `upTo` (a value of
  // decided()), waiting for whoever carries out work before it.
  void carryOut(std::uint64_t upTo);

 private:
  const std::function<void(const std::string&)> log_;
  std::mutex queued_;  // guards queue_
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue_;
  std::uint64_t last_ = 0;  // the table's lock guards it
  std::atomic<std::uint64_t> done_{0};
  std::mutex carrying_;  // one carrier at a time keeps the order
};

}  // namespace trov
