#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Files.hpp"

namespace trov {

// What the single-instance check decides on.
struct InstanceFacts {
  std::int32_t pid = 0;
  std::uint32_t euid = 0;
  std::vector<std::int32_t> others;  // other running copies, in the order found
  bool lockTaken = true;

  // This process, its effective user, the copy of this login that listens
  // on the application's socket in the runtime folder (`socket`; none
  // without one), and running.lock, taken now and kept for the process's
  // life when free. Other processes on the computer are never looked at:
  // another person's copy, or one of this user's with other folders (a
  // test's, a developer's run), is none of this copy's business.
  static InstanceFacts current(const Folders& folders,
                               const std::optional<std::filesystem::path>& socket);
};

// The check at start, before any model exists. None: carry on. Otherwise
// this copy stands aside: it writes "Trov is standing aside: " and the
// reason to the transfer log and answers the exit status: what `handOver`
// answers when it brings the running copy forward (and hands it this
// start's files), or 0 when there is no copy to hand to. A copy run by root
// hands nothing over: no copy of root's ever runs to take it.
std::optional<int> standAsideIfAnotherCopyIsRunning(const InstanceFacts& facts,
                                                    const Folders& folders,
                                                    const std::function<int()>& handOver);

}  // namespace trov
