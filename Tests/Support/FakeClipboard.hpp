#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Platform/Clipboard.hpp"

namespace trov::test {

// Keeps what is copied; refuses every copy while it is set not to answer,
// as when no application takes the text.
class FakeClipboard final : public Clipboard {
 public:
  bool setText(const std::string& text) override {
    std::lock_guard lock(mutex_);
    if (!answering_) return false;
    copied_.push_back(text);
    return true;
  }
  void setAnswering(bool answering) {
    std::lock_guard lock(mutex_);
    answering_ = answering;
  }
  std::vector<std::string> copied() const {
    std::lock_guard lock(mutex_);
    return copied_;
  }

 private:
  mutable std::mutex mutex_;
  bool answering_ = true;
  std::vector<std::string> copied_;
};

}  // namespace trov::test
