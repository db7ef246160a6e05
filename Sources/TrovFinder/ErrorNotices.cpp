/*
 * Records a notice's time under the lock before starting it outside, so simultaneous failures of
 * one domain open one window.
 */
#include "ErrorNotices.hpp"

namespace trov {

void ErrorNotices::rootFailed(const std::string& domain, std::int64_t code) {
  const auto now = clock_.monotonicNow();
  {
    std::lock_guard lock(mutex_);
    const auto last = shown_.find(domain);
    if (last != shown_.end() && now - last->second < std::chrono::minutes(1)) return;
    shown_[domain] = now;
  }
  start_({"--error", std::to_string(code), "--domain", domain});
}

}  // namespace trov
