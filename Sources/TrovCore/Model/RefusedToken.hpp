#pragma once

#include <exception>
#include <optional>
#include <string>

namespace trov {

// The service's refusal of the device token: its message and error code.
struct RefusedToken {
  std::optional<std::string> said;
  std::optional<std::string> code;

  // From an error: only a TrovAPIError of the unauthorized kind gives one.
  static std::optional<RefusedToken> from(const std::exception* error);

  // The service's own refusal: exactly the code "TROV-4100".
  bool isTrovsOwnRefusal() const { return code == "TROV-4100"; }

  bool operator==(const RefusedToken&) const = default;
};

}  // namespace trov
