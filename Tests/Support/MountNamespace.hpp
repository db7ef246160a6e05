#pragma once

#include <optional>
#include <string>

namespace trov::test {

// Moves this process into a mount namespace of its own whose mounts do not
// reach the machine's, so a test can mount and unmount freely. Call it from
// the test's own thread; threads started before keep the machine's view.
// Answers why it could not, or nothing.
std::optional<std::string> enterPrivateMountNamespace();

}  // namespace trov::test
