#pragma once

#include <optional>
#include <string>

namespace trov {

// What the running program says about itself, as an application bundle's
// Info.plist does elsewhere. Each program's main() sets it once at start-up;
// a process that never sets it (a test binary, a tool) has no identifier.
class MainBundle {
 public:
  static std::optional<std::string> identifier();
  static void setIdentifier(std::optional<std::string> identifier);
};

}  // namespace trov
