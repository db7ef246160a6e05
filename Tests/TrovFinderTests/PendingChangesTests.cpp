#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <vector>

#include "PendingChanges.hpp"

namespace trov {
namespace {

using Ino = PendingChanges::Ino;

// One walk: each node met, and what is done with it (next unless `act`
// names it).
std::vector<Ino> walked(PendingChanges& pending, bool parked,
                        const std::map<Ino, std::function<void(PendingChanges::Walk&)>>& act = {}) {
  std::vector<Ino> met;
  for (auto walk = pending.walk(parked); !walk.atEnd();) {
    met.push_back(walk.ino());
    if (const auto it = act.find(walk.ino()); it != act.end())
      it->second(walk);
    else
      walk.next();
  }
  return met;
}

const auto park = [](PendingChanges::Walk& walk) { walk.park(); };

TEST(PendingChanges, ParkedNodesAreMetOnlyByWalksThatAskAndThenInTheirOrder) {
  PendingChanges pending;
  for (Ino ino : {5, 2, 9, 7, 3}) pending.insert(ino);
  EXPECT_EQ(walked(pending, false, {{3, park}, {7, park}}), (std::vector<Ino>{2, 3, 5, 7, 9}));
  EXPECT_EQ(walked(pending, false), (std::vector<Ino>{2, 5, 9}));
  EXPECT_TRUE(pending.anyParked());
  // Merged with the awake ones, in order; parking again leaves it parked.
  EXPECT_EQ(walked(pending, true, {{3, park}}), (std::vector<Ino>{2, 3, 5, 7, 9}));
  EXPECT_EQ(walked(pending, false), (std::vector<Ino>{2, 5, 9}));

  // A parked node woken is still at hand, and awake from then on.
  std::vector<Ino> atHand;
  walked(pending, true, {{7, [&](PendingChanges::Walk& walk) {
                            walk.wake();
                            atHand.push_back(walk.ino());
                            walk.next();
                          }}});
  EXPECT_EQ(atHand, (std::vector<Ino>{7}));
  EXPECT_EQ(walked(pending, false), (std::vector<Ino>{2, 5, 7, 9}));

  // The table may pend or drop other nodes while a walk is under way: here
  // the parked node the walk meets next is pended again, and an awake one
  // dropped.
  EXPECT_EQ(walked(pending, true,
                   {{2,
                     [&](PendingChanges::Walk& walk) {
                       pending.insert(3);
                       pending.erase(5);
                       walk.next();
                     }}}),
            (std::vector<Ino>{2, 3, 7, 9}));
  EXPECT_FALSE(pending.anyParked());
  pending.insert(5);

  // Dropped, a node is nowhere.
  EXPECT_EQ(walked(pending, false, {{5, [](PendingChanges::Walk& walk) { walk.drop(); }}}),
            (std::vector<Ino>{2, 3, 5, 7, 9}));
  EXPECT_EQ(walked(pending, true), (std::vector<Ino>{2, 3, 7, 9}));
  EXPECT_FALSE(pending.contains(5));
  EXPECT_EQ(pending.all(), (std::set<Ino>{2, 3, 7, 9}));
}

TEST(PendingChanges, ASleepingNodeWakesAtItsMomentWhenPendedOrWhenAllWake) {
  PendingChanges pending;
  const auto now = PendingChanges::Clock::now();
  for (Ino ino : {1, 2, 3, 4}) pending.insert(ino);
  const auto sleepUntil = [](PendingChanges::Clock::time_point until) {
    return [until](PendingChanges::Walk& walk) { walk.sleep(until); };
  };
  walked(pending, true,
         {{1, sleepUntil(now + std::chrono::seconds(2))},
          {2, sleepUntil(now + std::chrono::seconds(1))},
          {3, sleepUntil(now + std::chrono::seconds(3))}});
  EXPECT_EQ(walked(pending, true), (std::vector<Ino>{4}));
  EXPECT_TRUE(pending.contains(1));

  pending.wakeDue(now);
  EXPECT_EQ(pending.nextWake(), now + std::chrono::seconds(1));
  pending.wakeDue(now + std::chrono::seconds(2));
  EXPECT_EQ(pending.nextWake(), now + std::chrono::seconds(3));
  EXPECT_EQ(walked(pending, false), (std::vector<Ino>{1, 2, 4}));

  pending.insert(3);
  pending.wakeDue(now);
  EXPECT_EQ(pending.nextWake(), PendingChanges::Clock::time_point::max());
  EXPECT_EQ(walked(pending, false), (std::vector<Ino>{1, 2, 3, 4}));

  walked(pending, false, {{2, sleepUntil(now + std::chrono::hours(1))}});
  pending.erase(4);
  pending.wakeAll();
  EXPECT_EQ(walked(pending, false), (std::vector<Ino>{1, 2, 3}));
  pending.wakeDue(now);
  EXPECT_EQ(pending.nextWake(), PendingChanges::Clock::time_point::max());
}

}  // namespace
}  // namespace trov
