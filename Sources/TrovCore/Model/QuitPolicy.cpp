/*
 * Keeps no state: once the person has agreed, calling again with confirmed true gives quitNow.
 */
#include "TrovCore/Model/QuitPolicy.hpp"

namespace trov::QuitPolicy {

Decision decide(QuitReason reason, bool transferActive, bool confirmed) {
  if (reason == QuitReason::person && transferActive && !confirmed) return Decision::askFirst;
  return Decision::quitNow;
}

}  // namespace trov::QuitPolicy
