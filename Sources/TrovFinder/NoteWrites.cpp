/*
 * Numbers each piece of disk work as it is queued, and lets whichever caller holds the carrying
 * lock run the pieces in that order.
 */
#include "NoteWrites.hpp"

#include <exception>

namespace trov {

void NoteWrites::put(std::function<void()> work) {
  std::lock_guard lock(queued_);
  queue_.emplace_back(++last_, std::move(work));
}

void NoteWrites::carryOut(std::uint64_t upTo) {
  if (done_.load(std::memory_order_acquire) >= upTo) return;
  std::lock_guard carrying(carrying_);
  while (done_.load(std::memory_order_relaxed) < upTo) {
    std::pair<std::uint64_t, std::function<void()>> next;
    {
      std::lock_guard lock(queued_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // A piece that throws a std::exception is logged and still counts as done, so the pieces
    // behind it go on.
    try {
      next.second();
    } catch (const std::exception& error) {
      if (log_) log_(std::string("could not write a note: ") + error.what());
    }
    done_.store(next.first, std::memory_order_release);
  }
}

}  // namespace trov
