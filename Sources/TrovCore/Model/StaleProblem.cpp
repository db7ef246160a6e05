/*
 * Drops a problem only when both conditions hold; cannotSay keeps it.
 */
#include "TrovCore/Model/StaleProblem.hpp"

namespace trov {

bool StaleProblem::shouldDrop(bool stillOnThisMac, Trov trov) {
  return !stillOnThisMac && trov == Trov::gone;
}

}  // namespace trov
