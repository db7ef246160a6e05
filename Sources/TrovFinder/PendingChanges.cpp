/*
 * Keeps each pending node in the full set and in just one of the awake, parked or asleep parts. A
 * walk goes through the awake nodes, and the parked ones if asked, by rising number, and moves the
 * node at hand between the parts.
 */
#include "PendingChanges.hpp"

namespace trov {

namespace {

// The sleepers are sorted by moment, so the map must supply a node's moment to find its pair; both
// entries go together.
void unsleep(std::set<std::pair<PendingChanges::Clock::time_point, PendingChanges::Ino>>& asleep,
             std::map<PendingChanges::Ino, PendingChanges::Clock::time_point>& until,
             PendingChanges::Ino ino) {
  const auto it = until.find(ino);
  if (it == until.end()) return;
  asleep.erase({it->second, ino});
  until.erase(it);
}

}  // namespace

void PendingChanges::insert(Ino ino) {
  all_.insert(ino);
  parked_.erase(ino);
  unsleep(asleep_, sleepsUntil_, ino);
  awake_.insert(ino);
}

void PendingChanges::erase(Ino ino) {
  all_.erase(ino);
  awake_.erase(ino);
  parked_.erase(ino);
  unsleep(asleep_, sleepsUntil_, ino);
}

void PendingChanges::wakeDue(Clock::time_point now) {
  while (!asleep_.empty() && asleep_.begin()->first <= now) {
    const Ino ino = asleep_.begin()->second;
    asleep_.erase(asleep_.begin());
    sleepsUntil_.erase(ino);
    awake_.insert(ino);
  }
}

void PendingChanges::wakeAll() {
  for (const auto& [until, ino] : asleep_) awake_.insert(ino);
  asleep_.clear();
  sleepsUntil_.clear();
}

PendingChanges::Walk::Walk(PendingChanges& set, bool parked) : set_(set), withParked_(parked) {
  settle();
}

// Takes the lower of the two candidates. With awake 4 and 9, parked 6 and a start of 5, it picks 6
// as parked; the next start is 7 and gives 9.
void PendingChanges::Walk::settle() {
  const auto awake = set_.awake_.lower_bound(from_);
  const auto parked = withParked_ ? set_.parked_.lower_bound(from_) : set_.parked_.end();
  parked_ = parked != set_.parked_.end() && (awake == set_.awake_.end() || *parked < *awake);
  if (parked_)
    at_ = *parked;
  else if (awake != set_.awake_.end())
    at_ = *awake;
  else
    at_.reset();
}

void PendingChanges::Walk::next() {
  past();
}

void PendingChanges::Walk::drop() {
  set_.erase(*at_);
  past();
}

void PendingChanges::Walk::sleep(Clock::time_point until) {
  const Ino ino = *at_;
  // A node dropped since the walk reached it is in neither set, and must not come back as a
  // sleeper.
  if ((parked_ ? set_.parked_ : set_.awake_).erase(ino)) {
    set_.asleep_.emplace(until, ino);
    set_.sleepsUntil_[ino] = until;
  }
  past();
}

void PendingChanges::Walk::park() {
  if (!parked_ && set_.awake_.erase(*at_)) set_.parked_.insert(*at_);
  past();
}

void PendingChanges::Walk::wake() {
  if (parked_ && set_.parked_.erase(*at_)) set_.awake_.insert(*at_);
  parked_ = false;
}

}  // namespace trov
