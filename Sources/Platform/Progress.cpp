/*
 * Tracks the progress of a tree of work and tells observers about changes. Each setter stores its
 * value under mutex_, releases it and calls changed(), which computes the fraction and calls the
 * observers with no lock held. A child's change climbs the tree through an observer that addChild
 * registers on it, and fractions are computed on demand by walking down through the children.
 */
#include "Platform/Progress.hpp"

#include <algorithm>
#include <utility>

namespace trov {

// The progress owns this list and each Observation refers to it weakly, so a registration may
// outlive its progress. Entries are shared pointers so that changed() can go on calling an
// observer that is erased meanwhile.
struct Progress::Observation::List {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::shared_ptr<const Observer>> entries;
};

Progress::Observation::Observation(Observation&& other) noexcept
    : list_(std::move(other.list_)), id_(other.id_) {
  other.list_.reset();
}

Progress::Observation& Progress::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    // The registration held so far must end first; overwriting list_ and id_ would leave its
    // observer in the list with nothing to remove it.
    stop();
    list_ = std::move(other.list_);
    id_ = other.id_;
    other.list_.reset();
  }
  return *this;
}

void Progress::Observation::stop() {
  if (auto list = list_.lock()) {
    std::lock_guard lock(list->mutex);
    list->entries.erase(id_);
  }
  list_.reset();
}

Progress::Progress(std::int64_t totalUnitCount)
    : observers_(std::make_shared<Observation::List>()), total_(totalUnitCount) {}

std::int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(std::int64_t total) {
  {
    std::lock_guard lock(mutex_);
    total_ = total;
  }
  changed();
}

std::int64_t Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t completed) {
  {
    std::lock_guard lock(mutex_);
    completed_ = completed;
  }
  changed();
}

void Progress::addChild(std::shared_ptr<const Progress> child, std::int64_t pendingUnitCount) {
  // A progress that was its own child would make fractionCompleted() recurse without end.
  if (!child || child.get() == this) return;
  std::shared_ptr<Observation> link;
  // Only a parent held by a shared_ptr can be reached safely from the
  // child's thread while it may be going away.
  if (auto self = weak_from_this(); !self.expired()) {
    // The callback holds the parent weakly, since a strong pointer stored in the child's list
    // would keep the parent alive through its own link.
    link = std::make_shared<Observation>(child->observe([self](double) {
      if (auto parent = self.lock()) parent->changed();
    }));
  }
  {
    std::lock_guard lock(mutex_);
    children_.push_back({std::move(child), pendingUnitCount, std::move(link)});
  }
  changed();
}

Progress::Observation Progress::observe(Observer observer) const {
  std::lock_guard lock(observers_->mutex);
  const std::uint64_t id = ++observers_->next;
  observers_->entries.emplace(id, std::make_shared<const Observer>(std::move(observer)));
  return Observation(observers_, id);
}

void Progress::changed() const {
  std::vector<std::shared_ptr<const Observer>> calls;
  {
    std::lock_guard lock(observers_->mutex);
    // With nobody listening, the walk through the children is skipped.
    if (observers_->entries.empty()) return;
    for (const auto& [id, observer] : observers_->entries) calls.push_back(observer);
  }
  // Computed after the lock is released, so an observer may itself read, change or observe this
  // progress without deadlock.
  const double fraction = fractionCompleted();
  for (const auto& observer : calls) (*observer)(fraction);
}

std::optional<std::filesystem::path> Progress::fileURL() const {
  std::lock_guard lock(mutex_);
  return fileURL_;
}

void Progress::setFileURL(std::filesystem::path file) {
  {
    std::lock_guard lock(mutex_);
    fileURL_ = std::move(file);
  }
  changed();
}

std::shared_ptr<const Progress> Progress::fileProgress() const {
  std::vector<std::shared_ptr<const Progress>> children;
  bool namesFile;
  {
    std::lock_guard lock(mutex_);
    namesFile = fileURL_.has_value();
    for (const Child& child : children_) children.push_back(child.progress);
  }
  // Outside this lock, as in fractionCompleted().
  for (auto child = children.rbegin(); child != children.rend(); ++child)
    if (auto found = (*child)->fileProgress()) return found;
  return namesFile ? weak_from_this().lock() : nullptr;
}

// With a total of 100, 20 units completed and a half-done child pending 50, done is 20 + 0.5 * 50
// = 45 and the result 0.45.
double Progress::fractionCompleted() const {
  std::int64_t total;
  double done;
  std::vector<std::pair<std::shared_ptr<const Progress>, std::int64_t>> children;
  {
    std::lock_guard lock(mutex_);
    total = total_;
    done = static_cast<double>(completed_);
    for (const Child& child : children_) children.emplace_back(child.progress, child.pending);
  }
  if (total <= 0) return 0.0;
  // Children are read outside this lock: a child never locks its parent, so
  // no two locks are ever held together.
  for (const auto& [child, pending] : children)
    done += child->fractionCompleted() * static_cast<double>(pending);
  return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
}

}  // namespace trov
