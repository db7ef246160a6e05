/*
 * Bounds concurrent work with a semaphore, while a separate mutex guards the running count and its
 * peak.
 */
#include "TrovCore/Transfer/UploadGate.hpp"

#include <algorithm>

#include "TrovCore/Limits/UploadLimits.hpp"

namespace trov {

// A limit below 1 would block every caller for good.
UploadGate::UploadGate(int limit) : semaphore_(std::max(limit, 1)) {}

UploadGate& UploadGate::shared() {
  static UploadGate gate(UploadLimits::chunksAtOnce);
  return gate;
}

int UploadGate::highWaterMark() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void UploadGate::enter() {
  semaphore_.wait();
  std::lock_guard lock(mutex_);
  ++inFlight_;
  peak_ = std::max(peak_, inFlight_);
}

void UploadGate::leave() {
  {
    std::lock_guard lock(mutex_);
    --inFlight_;
  }
  // Signalled only after the count drops: the other way round, a limit of 4 could record a peak of
  // 5.
  semaphore_.signal();
}

}  // namespace trov
