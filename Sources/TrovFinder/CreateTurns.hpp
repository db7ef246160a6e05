#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace trov {

// Lets first uploads into the extension at most `limit` at once, in the
// order they came. The thread whose create is answered lets the next one
// in itself, so a turn passes on without waking anyone but the create's
// own thread in the extension: with many creates waiting, waking them all
// to see whose turn it is left a slot empty for a millisecond and more.
class CreateTurns {
 public:
  explicit CreateTurns(int limit) : limit_(limit) {}
  CreateTurns(const CreateTurns&) = delete;
  CreateTurns& operator=(const CreateTurns&) = delete;

  // Runs `start` now if a turn is free, else once one is, on the thread
  // that frees it. `start` begins a create whose answer calls leave()
  // once; it returns false when the create could not begin (its turn is
  // free again). Returns a ticket for withdraw().
  std::uint64_t queue(std::function<bool()> start);
  // True when that start had not run and now never will.
  bool withdraw(std::uint64_t ticket);
  void leave();

 private:
  void letIn();

  std::mutex mutex_;  // guards what follows
  std::deque<std::pair<std::uint64_t, std::function<bool()>>> waiting_;
  std::uint64_t next_ = 0;
  int in_ = 0;
  const int limit_;
};

}  // namespace trov
