/*
 * Checks how a list of sync operations is summed up for display. SyncSummary splits the list by
 * state into sending, waiting and problems, and the byte sums, the current operation, the moving
 * ones and the waiting groups are then drawn from those parts. Times are set relative to the fixed
 * moment t0, so the order by age is known.
 */
#include <gtest/gtest.h>

#include "TrovCore/Model/SyncProblem.hpp"
#include "TrovCore/Model/SyncSummary.hpp"

using namespace trov;
using namespace std::chrono_literals;
using Kind = SyncOp::Kind;
using State = SyncOp::State;

namespace {

const Date t0{std::chrono::seconds{1'800'000'000}};

// State and sent bytes are set after SyncOp::make, which takes neither.
SyncOp op(Kind kind, std::string path, State state, Date touched, std::int64_t bytes = 0,
          std::int64_t done = 0) {
  auto o = SyncOp::make(kind, std::move(path), bytes, touched);
  o.state = state;
  o.done = done;
  return o;
}

}  // namespace

TEST(SyncSummary, SplitsSumsAndPicksTheCurrentOne) {
  const auto up1 = op(Kind::upload, "a", State::sending, t0 - 300s, 100, 10);
  // More bytes are done than the stated size, 80 against 50, which the sums below must cope with.
  const auto up2 = op(Kind::upload, "b", State::sending, t0 - 300s, 50, 80);
  const auto dir = op(Kind::folder, "c", State::sending, t0 - 1s);
  const auto w = op(Kind::upload, "d", State::waiting, t0, 1000, 500);
  const auto p1 = op(Kind::bin, "e", State::problem, t0 - 10s);
  const auto p2 = op(Kind::bin, "f", State::problem, t0 - 5s);
  const auto p3 = op(Kind::bin, "g", State::problem, t0 - 10s);
  const SyncSummary s({up1, p1, up2, w, dir, p2, p3});
  EXPECT_EQ(s.sending, (std::vector<SyncOp>{up1, up2, dir}));
  EXPECT_EQ(s.waiting, (std::vector<SyncOp>{w}));
  // Problems run from the latest to the oldest; p1 and p3 are equally old and keep their order
  // from the input.
  EXPECT_EQ(s.problems, (std::vector<SyncOp>{p2, p1, p3}));
  // An upload counts with the larger of its size and its sent bytes, so up2 adds 80 and the done
  // sum cannot pass the total. The waiting upload's 1000 bytes stay out.
  EXPECT_EQ(s.bytesTotal(), 100 + 80);
  EXPECT_EQ(s.bytesDone(), 10 + 80);
  // An upload touched 5 minutes ago wins over a folder touched a second ago;
  // of two equally recent uploads the first.
  EXPECT_EQ(s.current(), up1);
  // A folder is chosen when no upload is being sent; a waiting operation is not.
  EXPECT_EQ(SyncSummary({dir, w}).current(), dir);
  EXPECT_EQ(SyncSummary({w}).current(), std::nullopt);
  EXPECT_EQ(SyncSummary({}).bytesTotal(), 0);
}

TEST(SyncSummary, MovingAreThoseThatSentSomethingLately) {
  // The limit is strict: 119 s ago still moves, 120 s ago does not. Having sent nothing rules an
  // operation out however recent it is, and a time in the future counts as recent.
  const auto fresh = op(Kind::upload, "a", State::sending, t0 - 119s, 10, 1);
  const auto edge = op(Kind::upload, "b", State::sending, t0 - 120s, 10, 1);
  const auto none = op(Kind::upload, "c", State::sending, t0, 10, 0);
  const auto future = op(Kind::upload, "d", State::sending, t0 + 5s, 10, 2);
  EXPECT_EQ(SyncSummary({fresh, edge, none, future}).moving(t0),
            (std::vector<SyncOp>{fresh, future}));
}

// Groups go by the direct parent's name, so X/B and Y/B share "B". Its reason comes from the
// earliest member, b1, although b2 stands first in the input.
TEST(SyncSummary, WaitingGroupsByFolderInOrderOfTheirEarliestStart) {
  auto at = [](int minutes) { return t0 + std::chrono::minutes(minutes); };
  auto b1 = op(Kind::upload, "X/B/1", State::waiting, at(0));
  b1.reason = "first B";
  auto a = op(Kind::upload, "A/2", State::waiting, at(5));
  auto b2 = op(Kind::upload, "Y/B/3", State::waiting, at(10));
  b2.reason = "second B";
  auto caf1 = op(Kind::upload, "Caf\u00e9/1", State::waiting, at(20));
  // This spells the same name with a separate accent, and both spellings must land in one group.
  auto caf2 = op(Kind::upload, "Cafe\u0301/2", State::waiting, at(21));
  auto top = op(Kind::upload, "top.txt", State::waiting, at(30));
  const auto groups = SyncSummary({b2, top, caf2, a, b1, caf1}).waitingGroups();
  const std::string carryOn(SyncProblem::carryOn);
  using G = SyncSummary::WaitingGroup;
  // The earliest starts, at minutes 0, 5, 20 and 30, set the order. A file at the top level gets
  // an empty folder name, and a group without a reason of its own gets the general sentence.
  EXPECT_EQ(
      groups,
      (std::vector<G>{
          {"B", 2, "first B"}, {"A", 1, carryOn}, {"Caf\u00e9", 2, carryOn}, {"", 1, carryOn}}));
}
