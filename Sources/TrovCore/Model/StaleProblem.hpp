#pragma once

namespace trov {

// The application's rule for forgetting a problem whose item the trov has
// let go.
struct StaleProblem {
  enum class Trov { has, bin, gone, cannotSay };
  static bool shouldDrop(bool stillOnThisMac, Trov trov);
};

}  // namespace trov
