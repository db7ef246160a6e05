/*
 * Splits the operations by state once, on construction, and answers the panel's questions from
 * those copies. Later changes to the caller's list do not show, so a new summary is needed for
 * each reading. Sending and waiting keep the order they were given in.
 */
#include "TrovCore/Model/SyncSummary.hpp"

#include <algorithm>

#include "Platform/UnicodeText.hpp"
#include "TrovCore/Model/SyncProblem.hpp"

namespace trov {

SyncSummary::SyncSummary(const std::vector<SyncOp>& ops) {
  for (const auto& op : ops) {
    switch (op.state) {
      case SyncOp::State::sending:
        sending.push_back(op);
        break;
      case SyncOp::State::waiting:
        waiting.push_back(op);
        break;
      case SyncOp::State::problem:
        problems.push_back(op);
        break;
    }
  }
  std::stable_sort(problems.begin(), problems.end(),
                   [](const SyncOp& a, const SyncOp& b) { return a.touched > b.touched; });
}

std::vector<SyncOp> SyncSummary::moving(Date now) const {
  std::vector<SyncOp> out;
  for (const auto& op : sending) {
    // Touched 119 s ago still counts, 120 s ago does not; a touch later than now gives a negative
    // age and counts.
    if (op.done >= 1 && Seconds(now - op.touched).count() < 120) out.push_back(op);
  }
  return out;
}

std::int64_t SyncSummary::bytesTotal() const {
  std::int64_t total = 0;
  // An operation expecting 100 bytes with 130 done adds 130, so the total never falls below
  // bytesDone.
  for (const auto& op : sending) total += std::max(op.bytes, op.done);
  return total;
}

std::int64_t SyncSummary::bytesDone() const {
  std::int64_t total = 0;
  for (const auto& op : sending) total += op.done;
  return total;
}

std::optional<SyncOp> SyncSummary::current() const {
  const SyncOp* best = nullptr;
  for (const auto& op : sending) {
    // The strict comparison keeps the earlier of two uploads touched at the same moment.
    if (op.kind == SyncOp::Kind::upload && (!best || op.touched > best->touched)) best = &op;
  }
  if (best) return *best;
  if (sending.empty()) return std::nullopt;
  return sending.front();
}

std::vector<SyncSummary::WaitingGroup> SyncSummary::waitingGroups() const {
  std::vector<SyncOp> sorted = waiting;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const SyncOp& a, const SyncOp& b) { return a.started < b.started; });
  std::vector<WaitingGroup> groups;
  // keys and groups grow together, so an index found in one is valid in the other. Folders are
  // matched by name alone: "A/Plans" and "B/Plans" share a group.
  std::vector<std::string> keys;  // canonical form of each group's folder name
  for (const auto& op : sorted) {
    const std::string folder = op.folderName();
    const std::string key = canonicalForm(folder);
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
      ++groups[static_cast<size_t>(it - keys.begin())].count;
      continue;
    }
    keys.push_back(key);
    // The list is sorted by start, so the operation that opens a group is its earliest and
    // supplies the reason.
    groups.push_back({folder, 1, op.reason.value_or(std::string(SyncProblem::carryOn))});
  }
  return groups;
}

}  // namespace trov
