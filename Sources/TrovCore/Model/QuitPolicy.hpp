#pragma once

namespace trov {

// Whether a quit may go ahead at once or must first ask the person.
namespace QuitPolicy {

enum class QuitReason { person, system };  // the menu or keyboard; log-out, restart, shut-down
enum class Decision { quitNow, askFirst };

// Only a quit the person asks for while files move, not yet confirmed, asks.
Decision decide(QuitReason reason, bool transferActive, bool confirmed);

}  // namespace QuitPolicy

}  // namespace trov
