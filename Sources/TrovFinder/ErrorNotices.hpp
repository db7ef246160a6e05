#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"

namespace trov {

// Opens the window that says why a domain's root could not be listed
// (TrovFinderUI --error CODE --domain D), at most once a minute for each
// domain, so a dead connection does not open window after window. Called
// from the mounts' request threads.
class ErrorNotices {
 public:
  using Start = std::function<void(const std::vector<std::string>& arguments)>;

  ErrorNotices(const Clock& clock, Start start) : clock_(clock), start_(std::move(start)) {}

  void rootFailed(const std::string& domain, std::int64_t code);

 private:
  const Clock& clock_;
  Start start_;
  std::mutex mutex_;  // guards shown_
  std::map<std::string, MonoTime> shown_;
};

}  // namespace trov
