#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "TrovCore/Model/SyncOp.hpp"

namespace trov {

// The panel's split of the sync operations (as SharedSync::read gives them)
// and what it shows of them.
struct SyncSummary {
  struct WaitingGroup {
    std::string folder;
    int count = 0;
    std::string reason;
    bool operator==(const WaitingGroup&) const = default;
  };

  std::vector<SyncOp> sending;
  std::vector<SyncOp> waiting;
  std::vector<SyncOp> problems;  // latest touched first

  bool operator==(const SyncSummary&) const = default;

  explicit SyncSummary(const std::vector<SyncOp>& ops);

  // Sending operations that have sent something and were touched less than
  // 120 s before `now`.
  std::vector<SyncOp> moving(Date now) const;
  // Over sending only: the larger of bytes and done, and done.
  std::int64_t bytesTotal() const;
  std::int64_t bytesDone() const;
  // The latest-touched upload being sent, else the first sending operation.
  std::optional<SyncOp> current() const;
  // Waiting operations by folder name, in the order of their earliest
  // start, each with its first operation's reason.
  std::vector<WaitingGroup> waitingGroups() const;
};

}  // namespace trov
