/*
 * Turns a sync reason, a setting, the token read and the stored flag into one MountPlan. Reasons
 * that settle the matter alone return first; the others go on to the setting and then to the
 * token. The order matters: quitting leaves the domain alone even when finderOn is false.
 */
#include "TrovCore/Model/MountDecision.hpp"

namespace trov::MountDecision {

MountPlan plan(SyncReason reason, bool finderOn, const Keychain::TokenRead& token, bool stored) {
  switch (reason) {
    case SyncReason::signedOutByTrov:
      return MountPlan::disconnect("the trov is not accepting this computer at the moment");
    case SyncReason::accessRevoked:
    case SyncReason::disconnectedByPerson:
      return MountPlan::takeAway();
    case SyncReason::quitting:
      return MountPlan::leaveAlone(
          "Trov is closing; the trov stays in the file manager with everything in it");
    case SyncReason::launch:
    case SyncReason::refresh:
    case SyncReason::connected:
    case SyncReason::switched:
      break;
  }
  if (!finderOn) return MountPlan::takeAway();
  switch (token.kind()) {
    case Keychain::TokenRead::Kind::found:
      return MountPlan::bring();
    case Keychain::TokenRead::Kind::unreadable:
      return MountPlan::leaveAlone("could not read this computer's token (keychain said " +
                                   std::to_string(token.status()) +
                                   "), so the trov is left in the file manager as it is");
    case Keychain::TokenRead::Kind::missing:
      break;
  }
  // On launch with finderOn true and a missing token, stored true leaves the domain as it is,
  // while stored false takes it away.
  if (stored)
    return MountPlan::leaveAlone(
        "no token in the keychain, so the trov is left in the file manager as it is");
  return MountPlan::takeAway();
}

}  // namespace trov::MountDecision
