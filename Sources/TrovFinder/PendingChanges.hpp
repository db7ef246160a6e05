#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <utility>

namespace trov {

// The nodes that may have a change for the trov, kept so that a look for
// the next change to start meets only those that might start now. A copy
// of many files leaves thousands of them pending, and a look comes after
// every call that changes the table and every send that ends: a look that
// met them all held the table's lock most of the time, and every call of
// a program waited behind it.
//
// Each pending node is in one of three parts:
// - awake: looked at by every look;
// - asleep: its own moment (a failure's pause, a new file's moment) has
//   not come; it wakes at that moment, or when pended again;
// - parked: its change makes an item (a first upload) and the looks that
//   start none passed over it; the looks that may start one meet it in
//   order with the awake ones, and so does a full look now and then, which
//   wakes it should it have become another change without being pended.
// Pending again (`insert`) always wakes a node.
class PendingChanges {
 public:
  using Ino = std::uint64_t;
  using Clock = std::chrono::steady_clock;

  void insert(Ino ino);
  void erase(Ino ino);
  bool contains(Ino ino) const { return all_.count(ino) != 0; }
  bool anyParked() const { return !parked_.empty(); }
  // Every pending node, in the order the table made them.
  const std::set<Ino>& all() const { return all_; }

  // Wakes the nodes whose moment has come.
  void wakeDue(Clock::time_point now);
  // The next moment a node wakes, or the end of time when none sleeps.
  Clock::time_point nextWake() const {
    return asleep_.empty() ? Clock::time_point::max() : asleep_.begin()->first;
  }
  void wakeAll();

  // One look over the awake nodes (and the parked ones with `parked`), in
  // the order the table made them. The node at hand may be dropped, put to
  // sleep, parked or woken; each but waking moves the walk on. The walk
  // holds no iterator: the table may pend or drop other nodes meanwhile.
  class Walk {
   public:
    bool atEnd() const { return !at_; }
    Ino ino() const { return *at_; }
    bool fromParked() const { return parked_; }
    void next();
    void drop();
    void sleep(Clock::time_point until);
    void park();
    // A parked node that is no longer what parked it: awake again, and
    // still at hand.
    void wake();

   private:
    friend class PendingChanges;
    Walk(PendingChanges& set, bool parked);
    // Finds the first node at or after `from_`.
    void settle();
    void past() {
      from_ = *at_ + 1;
      settle();
    }
    PendingChanges& set_;
    bool withParked_;
    Ino from_ = 0;
    std::optional<Ino> at_;  // the node at hand
    bool parked_ = false;    // it is a parked one
  };
  Walk walk(bool parked) { return Walk(*this, parked); }

 private:
  std::set<Ino> all_;
  std::set<Ino> awake_;
  std::set<Ino> parked_;
  std::set<std::pair<Clock::time_point, Ino>> asleep_;
  std::map<Ino, Clock::time_point> sleepsUntil_;
};

}  // namespace trov
