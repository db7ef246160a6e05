/*
 * Checks how WorkingSet::reconcile turns one pass of answers about the held items into a verdict:
 * either changes, with the things gone and renamed, or a request to try again that changes
 * nothing. The helpers build lists of answers, and the tests vary the share gone, the unanswered
 * items and the held names. The last test covers the path lookup that tells whether something is
 * still unsent.
 */
#include <gtest/gtest.h>

#include "TrovProvider/WorkingSet.hpp"

namespace trov {
namespace {

using WorkingSet::Item;
using WorkingSet::Reconciled;
using WorkingSet::Said;

// Braced initialisers run left to right, so the path is built from the name before the name is
// moved from.
TrovItem named(std::int64_t id, std::string name) {
  return TrovItem{id, "A/" + name, std::move(name), 1, false, 0, std::nullopt, "", ""};
}

// Ids run from 1 without a gap: first the items here, then those gone, then those gone but flagged
// as unsent.
std::vector<Item> items(int here, int gone, int goneButUnsent = 0) {
  std::vector<Item> out;
  std::int64_t id = 1;
  for (int i = 0; i < here; ++i, ++id) out.push_back({id, Said::here(named(id, "f")), false});
  for (int i = 0; i < gone; ++i, ++id) out.push_back({id, Said::gone(), false});
  for (int i = 0; i < goneButUnsent; ++i, ++id) out.push_back({id, Said::gone(), true});
  return out;
}

TEST(WorkingSet, RefusesToJudgeTooManyGoneInOnePass) {
  const struct {
    int here, gone, unsent;
    bool verdict;
  } cases[] = {
      {4, 1, 0, true}, {3, 2, 0, false}, {8, 2, 0, true}, {7, 3, 0, false},
      {0, 4, 0, true}, {0, 0, 0, true},  {3, 1, 1, true},  // the unsent one still counts among 5
  };
  for (const auto& c : cases) {
    const auto verdict = WorkingSet::reconcile(items(c.here, c.gone, c.unsent), {});
    EXPECT_EQ(verdict.kind == Reconciled::Kind::changes, c.verdict)
        << c.here << " here, " << c.gone << " gone, " << c.unsent << " unsent";
    if (verdict.kind == Reconciled::Kind::changes) {
      // Unsent items are left out of the gone list, so they are not reported for deletion.
      EXPECT_EQ(verdict.gone.size(), static_cast<std::size_t>(c.gone));
    }
  }
  EXPECT_EQ(WorkingSet::reconcile(items(3, 2), {}),
            Reconciled::tryAgain("the trov called 2 of 5 things gone in one pass, which is more "
                                 "than it should be; nothing was deleted"));
}

TEST(WorkingSet, AnyUnansweredItemStopsTheVerdict) {
  auto list = items(6, 2);
  list[3].said = Said::couldNotSay("timed out");
  list[5].said = Said::couldNotSay("refused");
  // The sentence quotes the first unanswered item in list order. The held name "other" would
  // otherwise be a rename, but it is held back too.
  EXPECT_EQ(
      WorkingSet::reconcile(list, {{1, "other"}}),
      Reconciled::tryAgain("the trov could not say what it has (timed out); nothing was changed"));
}

TEST(WorkingSet, ReportsRenamesByTheNameTheFileManagerHolds) {
  const std::vector<Item> list = {
      {1, Said::here(named(1, "report.pdf")), false},
      {2, Said::here(named(2, "same.txt")), false},
      {3, Said::here(named(3, "unheld.txt")), false},
      {4, Said::here(named(4, "caf\u00e9")), false},
  };
  // A change of case is a rename. Id 3 is not held, so it has no old name to differ from, and the
  // two spellings of the accented name in id 4 count as equal.
  const std::map<std::int64_t, std::string> holding = {
      {1, "Report.pdf"}, {2, "same.txt"}, {4, "cafe\u0301"}};
  EXPECT_EQ(WorkingSet::reconcile(list, holding),
            Reconciled::changes({}, {named(1, "report.pdf")}));
}

TEST(WorkingSet, UnsentLooksAtEveryListOfTheSummary) {
  auto op = [](std::string path, SyncOp::State state) {
    SyncOp o = SyncOp::make(SyncOp::Kind::upload, std::move(path), 1, Date{});
    o.state = state;
    return o;
  };
  const SyncSummary summary(
      {op("A/sending", SyncOp::State::sending), op("A/stuck", SyncOp::State::problem)});
  EXPECT_TRUE(WorkingSet::unsent("A/stuck", summary));
  EXPECT_TRUE(WorkingSet::unsent("A/sending", summary));
  // Paths are compared whole: a trailing slash makes another path.
  EXPECT_FALSE(WorkingSet::unsent("A/stuck/", summary));
  EXPECT_FALSE(WorkingSet::unsent("A/x", SyncSummary({})));
}

}  // namespace
}  // namespace trov
