#pragma once

#include <memory>
#include <string>

namespace trov {

// Keeps the computer from sleeping while something long runs. A hold lasts
// until it is destroyed.
class SleepInhibitor {
 public:
  class Hold {
   public:
    virtual ~Hold() = default;
  };

  virtual ~SleepInhibitor() = default;
  // None when the system cannot be asked (no login manager, a refusal).
  virtual std::unique_ptr<Hold> inhibit(const std::string& why) = 0;
};

// logind's Inhibit("idle:sleep") on the system bus; the file descriptor it
// hands back is the hold, and closing it lets go. The bus is opened afresh
// for each hold and closed again: only the descriptor is kept.
class LogindInhibitor final : public SleepInhibitor {
 public:
  std::unique_ptr<Hold> inhibit(const std::string& why) override;
};

}  // namespace trov
