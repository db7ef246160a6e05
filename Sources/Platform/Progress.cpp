#include "Platform/Progress.hpp"

#include <algorithm>

namespace trov {

std::int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(std::int64_t total) {
  std::lock_guard lock(mutex_);
  total_ = total;
}

std::int64_t Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
  std::lock_guard lock(mutex_);
  completed_ = completed;
}

void Progress::addChild(std::shared_ptr<const Progress> child, std::int64_t pendingUnitCount) {
  if (!child || child.get() == this) return;
  std::lock_guard lock(mutex_);
  children_.push_back({std::move(child), pendingUnitCount});
}

double Progress::fractionCompleted() const {
  std::int64_t total;
  double done;
  std::vector<Child> children;
  {
    std::lock_guard lock(mutex_);
    total = total_;
    done = static_cast<double>(completed_);
    children = children_;
  }
  if (total <= 0) return 0.0;
  // Children are read outside this lock: a child never locks its parent, so
  // no two locks are ever held together.
  for (const Child& child : children)
    done += child.progress->fractionCompleted() * static_cast<double>(child.pending);
  return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
}

}  // namespace trov
