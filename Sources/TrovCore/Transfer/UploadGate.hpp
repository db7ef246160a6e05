#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "TrovCore/Transfer/AsyncSemaphore.hpp"

namespace trov {

// An in-process limit on chunk sends that run at once. Waiting is oldest
// first and not cut short by cancellation: a cancelled caller still gets its
// turn and runs the work, which sees the cancellation itself.
class UploadGate {
 public:
  explicit UploadGate(int limit);  // below 1 counts as 1
  UploadGate(const UploadGate&) = delete;
  UploadGate& operator=(const UploadGate&) = delete;

  // The process's gate, limit UploadLimits::chunksAtOnce.
  static UploadGate& shared();

  // Runs `work` inside the gate and returns its result; its exceptions pass
  // through unchanged after the place is given back.
  template <class Work>
  std::invoke_result_t<Work&> run(Work&& work) {
    enter();
    struct Leave {
      UploadGate& gate;
      ~Leave() { gate.leave(); }
    } leave{*this};
    return work();
  }

  // The most works inside at once so far.
  int highWaterMark() const;
  // How many callers wait for a place now.
  int waiting() const { return semaphore_.waiting(); }

 private:
  void enter();
  void leave();

  AsyncSemaphore semaphore_;
  mutable std::mutex mutex_;
  int inFlight_ = 0;
  int peak_ = 0;
};

}  // namespace trov
