/*
 * Hands out holds that count themselves in a shared counter, up when made and down when destroyed,
 * so a test can see whether the code under test let go.
 */
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Platform/SleepInhibitor.hpp"

namespace trov::test {

// Counts the holds taken and those still held; `refuse` makes it answer none.
class FakeSleepInhibitor final : public SleepInhibitor {
 public:
  std::unique_ptr<Hold> inhibit(const std::string& why) override {
    // Noted before the refusal check, so refused requests are listed too.
    reasons.push_back(why);
    if (refuse) return nullptr;
    return std::make_unique<Counted>(held);
  }

  std::vector<std::string> reasons;
  bool refuse = false;
  // Shared with each hold, so a hold may outlive the inhibitor.
  std::shared_ptr<std::atomic<int>> held = std::make_shared<std::atomic<int>>(0);

 private:
  class Counted final : public Hold {
   public:
    explicit Counted(std::shared_ptr<std::atomic<int>> held) : held_(std::move(held)) { ++*held_; }
    ~Counted() override { --*held_; }

   private:
    std::shared_ptr<std::atomic<int>> held_;
  };
};

}  // namespace trov::test
