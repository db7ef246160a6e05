/*
 * Sorts the service's answers into deletions and renames, and withholds both when they cannot be
 * relied on. One unanswered item is enough to stop the pass before anything is collected.
 */
#include "TrovProvider/WorkingSet.hpp"

#include "TrovProvider/LocalNames.hpp"

namespace trov::WorkingSet {

Reconciled reconcile(const std::vector<Item>& items,
                     const std::map<std::int64_t, std::string>& holding) {
  for (const Item& item : items) {
    if (item.said.kind == Said::Kind::couldNotSay)
      return Reconciled::tryAgain("the trov could not say what it has (" + item.said.why +
                                  "); nothing was changed");
  }
  std::vector<std::int64_t> gone;
  std::vector<TrovItem> renamed;
  for (const Item& item : items) {
    if (item.said.kind == Said::Kind::here) {
      // An item missing from `holding` has no name to compare and is not reported as renamed.
      const auto held = holding.find(item.id);
      // Names that differ only in how accents are encoded are one name.
      if (held != holding.end() && !isSameName(held->second, item.said.item.name))
        renamed.push_back(item.said.item);
    } else if (item.said.kind == Said::Kind::gone && !item.unsent) {
      // Gone items with unsent work are left out here, but still count in the total below.
      gone.push_back(item.id);
    }
  }
  // With 10 items, 2 gone pass (2 is not above 2.0) and 3 do not. With 4 items, all may go.
  const auto n = items.size();
  const auto g = gone.size();
  if (n >= static_cast<std::size_t>(tooFewToJudge) &&
      static_cast<double>(g) > static_cast<double>(n) * mostThatCanHaveGone)
    return Reconciled::tryAgain("the trov called " + std::to_string(g) + " of " +
                                std::to_string(n) +
                                " things gone in one pass, which is more than it should be; "
                                "nothing was deleted");
  return Reconciled::changes(std::move(gone), std::move(renamed));
}

bool unsent(std::string_view path, const SyncSummary& summary) {
  for (const auto* list : {&summary.sending, &summary.waiting, &summary.problems})
    for (const SyncOp& op : *list)
      if (isSameName(op.path, path)) return true;
  return false;
}

}  // namespace trov::WorkingSet
