#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>

#include "Platform/Clock.hpp"

namespace trov {

// The upload speed limit. It neither sends nor sleeps: a sender asks how long
// to wait before handing a piece to the network, and the bucket books the
// piece against the rate at that moment, so concurrent senders sharing one
// bucket queue up behind each other.
class TokenBucket {
 public:
  // A negative rate is stored as 0 (no limit).
  explicit TokenBucket(std::int64_t bytesPerSecond = 0);

  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  std::int64_t bytesPerSecond() const;
  // Stores max(rate, 0) and forgets the booked debt, so the new rate starts
  // afresh (also when the value did not change).
  void setBytesPerSecond(std::int64_t rate);

  // Seconds to wait before sending `bytes` at time `now` (seconds on the
  // callers' one clock), 0 or more. Up to a quarter of a second of credit
  // builds up while idle. With no limit or no bytes nothing is booked.
  double delay(std::int64_t bytes, double now);

 private:
  mutable std::mutex mutex_;
  double nextFree_ = 0;
  std::int64_t rate_ = 0;
};

// The time every sender passes to a bucket: seconds on the monotonic clock,
// so a change of the wall clock neither stalls nor frees the senders.
double bucketNow(const Clock& clock);

// Every sender paces a piece through this: books `bytes` in the bucket and
// waits the whole delay it gives, in slices of at most kBucketSlice, so no
// single wait is long and each slice ends at a point where the sender can be
// seen and stopped. `afterSlice`, when given, runs after each slice.
// Throws Cancelled when `stop` fires during the wait.
inline constexpr Seconds kBucketSlice{2.0};
void waitForBucket(TokenBucket& bucket, std::int64_t bytes, const Clock& clock, Sleeper& sleeper,
                   std::stop_token stop, const std::function<void()>& afterSlice = {});

}  // namespace trov
