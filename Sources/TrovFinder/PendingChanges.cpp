#include "PendingChanges.hpp"

namespace trov {

namespace {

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

PendingChanges::Clock::time_point PendingChanges::wakeDue(Clock::time_point now) {
  while (!asleep_.empty() && asleep_.begin()->first <= now) {
    const Ino ino = asleep_.begin()->second;
    asleep_.erase(asleep_.begin());
    sleepsUntil_.erase(ino);
    awake_.insert(ino);
  }
  return asleep_.empty() ? Clock::time_point::max() : asleep_.begin()->first;
}

void PendingChanges::wakeAll() {
  for (const auto& [until, ino] : asleep_) awake_.insert(ino);
  asleep_.clear();
  sleepsUntil_.clear();
}

PendingChanges::Walk::Walk(PendingChanges& set, bool parked)
    : set_(set), withParked_(parked), awake_(set.awake_.begin()), parked_(set.parked_.begin()) {}

bool PendingChanges::Walk::fromParked() const {
  return inParked() && (awake_ == set_.awake_.end() || *parked_ < *awake_);
}

void PendingChanges::Walk::next() {
  if (fromParked())
    ++parked_;
  else
    ++awake_;
}

void PendingChanges::Walk::drop() {
  const Ino ino = this->ino();
  set_.all_.erase(ino);
  if (fromParked())
    parked_ = set_.parked_.erase(parked_);
  else
    awake_ = set_.awake_.erase(awake_);
}

void PendingChanges::Walk::sleep(Clock::time_point until) {
  const Ino ino = this->ino();
  if (fromParked())
    parked_ = set_.parked_.erase(parked_);
  else
    awake_ = set_.awake_.erase(awake_);
  set_.asleep_.emplace(until, ino);
  set_.sleepsUntil_[ino] = until;
}

void PendingChanges::Walk::park() {
  if (fromParked()) return void(++parked_);
  const Ino ino = *awake_;
  awake_ = set_.awake_.erase(awake_);
  // Below every parked node the walk has still to meet: not met again.
  set_.parked_.insert(ino);
}

void PendingChanges::Walk::wake() {
  if (!fromParked()) return;
  const Ino ino = *parked_;
  parked_ = set_.parked_.erase(parked_);
  // Below every awake node the walk has still to meet: it is the next.
  awake_ = set_.awake_.insert(ino).first;
}

}  // namespace trov
