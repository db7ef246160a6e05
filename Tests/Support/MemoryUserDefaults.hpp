/*
 * Backs the UserDefaults interface with a map, one mutex guarding both the map and the write count
 * so that threads can share an instance.
 */
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "Platform/UserDefaults.hpp"

namespace trov::test {

// User defaults kept in memory, counting the writes.
class MemoryUserDefaults final : public UserDefaults {
 public:
  std::optional<Value> value(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // No value erases the key. The count goes up even when the key was absent or already held the
  // same value.
  void set(std::string_view key, std::optional<Value> value) override {
    std::lock_guard lock(mutex_);
    ++writes_;
    if (value)
      values_.insert_or_assign(std::string(key), std::move(*value));
    else if (const auto it = values_.find(key); it != values_.end())
      values_.erase(it);
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  // std::less<> lets find() take a string_view without building a std::string.
  std::map<std::string, Value, std::less<>> values_;
  int writes_ = 0;
};

}  // namespace trov::test
