/*
 * Runs queued starts in order while fewer than limit_ are in. Both queue() and leave() finish in
 * letIn(), which runs the starts on the calling thread.
 */
#include "CreateTurns.hpp"

namespace trov {

std::uint64_t CreateTurns::queue(std::function<bool()> start) {
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = next_++;
    waiting_.emplace_back(ticket, std::move(start));
  }
  letIn();
  return ticket;
}

bool CreateTurns::withdraw(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  return std::erase_if(waiting_, [&](const auto& waiting) { return waiting.first == ticket; }) > 0;
}

void CreateTurns::leave() {
  {
    std::lock_guard lock(mutex_);
    --in_;
  }
  letIn();
}

// Starts run outside the lock: a create answered at once leaves from
// within its start.
void CreateTurns::letIn() {
  for (;;) {
    std::function<bool()> start;
    {
      std::lock_guard lock(mutex_);
      if (in_ >= limit_ || waiting_.empty()) return;
      start = std::move(waiting_.front().second);
      waiting_.pop_front();
      // Counted before the start runs, so other threads keep to the limit meanwhile. A start that
      // returns false gives the turn back, and the loop tries the next.
      ++in_;
    }
    if (!start()) {
      std::lock_guard lock(mutex_);
      --in_;
    }
  }
}

}  // namespace trov
