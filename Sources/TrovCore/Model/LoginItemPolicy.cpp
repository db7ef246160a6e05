/*
 * Picks the next step for the login item, first from what was asked before and the current status,
 * then from the status after registering.
 */
#include "TrovCore/Model/LoginItemPolicy.hpp"

namespace trov::LoginItemPolicy {

Step next(std::optional<bool> askedBefore, Status status) {
  // An absent answer counts as not asked yet.
  if (askedBefore.value_or(false)) return Step::leaveAlone;
  switch (status) {
    case Status::enabled:
      return Step::leaveAlone;
    case Status::requiresApproval:
      return Step::sayItNeedsApproval;
    case Status::notRegistered:
      break;
  }
  return Step::registerItem;
}

Step afterRegistering(Status status) {
  return status == Status::requiresApproval ? Step::sayItNeedsApproval : Step::leaveAlone;
}

}  // namespace trov::LoginItemPolicy
