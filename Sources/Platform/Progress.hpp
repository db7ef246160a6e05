#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace trov {

// How far one piece of work has come, in units the work chooses (bytes,
// or a fixed 100), with child progresses that each stand for a share of
// the parent's units. Safe to read and move from any thread.
class Progress {
 public:
  explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  std::int64_t totalUnitCount() const;
  void setTotalUnitCount(std::int64_t total);
  std::int64_t completedUnitCount() const;
  void setCompletedUnitCount(std::int64_t completed);

  // `child` counts for `pendingUnitCount` of this progress's units: its
  // fraction of them while it runs, all of them once it is complete.
  void addChild(std::shared_ptr<const Progress> child, std::int64_t pendingUnitCount);

  // 0…1: the own completed units plus each child's share, over the total.
  // 0 while the total is not above 0.
  double fractionCompleted() const;
  bool isFinished() const { return fractionCompleted() >= 1.0; }

 private:
  struct Child {
    std::shared_ptr<const Progress> progress;
    std::int64_t pending;
  };

  mutable std::mutex mutex_;
  std::int64_t total_;
  std::int64_t completed_ = 0;
  std::vector<Child> children_;
};

}  // namespace trov
