#pragma once

#include <cstdint>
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

  // This process, its effective user, the other copies of this program that
  // this user runs, and running.lock, taken now and kept for the process's
  // life when free.
  static InstanceFacts current(const Folders& folders);
};

// The check at start, before any model exists. None: carry on. Otherwise
// this copy stands aside: it writes "Trov is standing aside: " and the
// reason to the transfer log, asks `activate` to bring the running copy
// forward, and answers the exit status, 0.
std::optional<int> standAsideIfAnotherCopyIsRunning(const InstanceFacts& facts,
                                                    const Folders& folders,
                                                    const std::function<void()>& activate);

}  // namespace trov
