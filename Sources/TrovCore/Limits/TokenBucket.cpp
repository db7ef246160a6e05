#include "TrovCore/Limits/TokenBucket.hpp"

#include <algorithm>

namespace trov {

namespace {
// Credit a sender may use at once after being idle or falling behind.
constexpr double kBurst = 0.25;
}  // namespace

TokenBucket::TokenBucket(std::int64_t bytesPerSecond)
    : rate_(std::max<std::int64_t>(bytesPerSecond, 0)) {}

std::int64_t TokenBucket::bytesPerSecond() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

void TokenBucket::setBytesPerSecond(std::int64_t rate) {
  std::lock_guard lock(mutex_);
  rate_ = std::max<std::int64_t>(rate, 0);
  nextFree_ = 0;
}

double TokenBucket::delay(std::int64_t bytes, double now) {
  std::lock_guard lock(mutex_);
  if (rate_ < 1 || bytes < 1) return 0;
  const double start = std::max(now - kBurst, nextFree_);
  nextFree_ = start + static_cast<double>(bytes) / static_cast<double>(rate_);
  return std::max(start - now, 0.0);
}

double bucketNow(const Clock& clock) {
  return Seconds(clock.monotonicNow().time_since_epoch()).count();
}

void waitForBucket(TokenBucket& bucket, std::int64_t bytes, const Clock& clock, Sleeper& sleeper,
                   std::stop_token stop, const std::function<void()>& afterSlice) {
  const MonoTime asked = clock.monotonicNow();
  const double wait = bucket.delay(bytes, Seconds(asked.time_since_epoch()).count());
  if (wait <= 0) return;
  // The whole delay is waited out: dropping what lies beyond one slice would
  // let several senders together run far over the limit at low rates.
  const MonoTime until = asked + toDuration(Seconds(wait));
  for (;;) {
    const Duration left = until - clock.monotonicNow();
    if (left <= Duration::zero()) return;
    sleeper.sleep(std::min(left, toDuration(kBucketSlice)), stop);
    if (afterSlice) afterSlice();
  }
}

}  // namespace trov
