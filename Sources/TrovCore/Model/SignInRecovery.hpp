#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "TrovCore/Model/Keychain.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

namespace trov {

// Whether the application should take over a device token that only the
// file-manager extension's connection file still holds.
namespace SignInRecovery {

struct Step {
  // Check the token with the service, then keep it.
  struct VerifyThenAdopt {
    std::string token;
    bool operator==(const VerifyThenAdopt&) const = default;
  };
  struct NothingToDo {
    bool operator==(const NothingToDo&) const = default;
  };

  std::variant<VerifyThenAdopt, NothingToDo> value = NothingToDo{};

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  bool operator==(const Step&) const = default;
};

// Only when the keychain has no token, the stored connection has one, and
// it is for the same service address (ignoring case, blanks around it and
// trailing slashes) and the same client name (ignoring case and blanks).
Step next(const Keychain::TokenRead& keychain, const std::optional<SharedConnection>& shared,
          std::string_view server, std::string_view clientName);

}  // namespace SignInRecovery

}  // namespace trov
