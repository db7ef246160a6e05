#pragma once

#include "TrovCore/Model/Keychain.hpp"
#include "TrovCore/Model/MountPlan.hpp"
#include "TrovCore/Model/SyncReason.hpp"

namespace trov {

namespace MountDecision {

// What to do with the file-manager domain. Never takes it away because the
// keychain cannot be read, nor for a missing token while a connection is
// still stored: the domain is then left as it is.
MountPlan plan(SyncReason reason, bool finderOn, const Keychain::TokenRead& token, bool stored);

}  // namespace MountDecision

}  // namespace trov
