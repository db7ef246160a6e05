#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trov {

// What the running program says about itself, as an application bundle's
// Info.plist does elsewhere. Each program's main() sets it once at start-up;
// a process that never sets it (a test binary, a tool) has no identifier.
class MainBundle {
 public:
  static std::optional<std::string> identifier();
  static void setIdentifier(std::optional<std::string> identifier);

  // A text value of the program's Info.plist stand-in (for example
  // "TROVAppGroup"), set by main() like the identifier; absent when unset.
  static std::optional<std::string> infoString(std::string_view key);
  static void setInfoString(std::string_view key, std::optional<std::string> value);
};

}  // namespace trov
