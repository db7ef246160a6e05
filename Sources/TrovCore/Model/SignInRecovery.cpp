/*
 * Offers a device token from the shared connection for checking only when each test in next
 * passes; the first that fails returns an empty Step, which holds NothingToDo.
 */
#include "TrovCore/Model/SignInRecovery.hpp"

#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"

namespace trov::SignInRecovery {

namespace {

std::string tidy(std::string_view address) {
  std::string t = unicodeLowercased(trimmedWhitespaceAndNewlines(address));
  while (!t.empty() && t.back() == '/') t.pop_back();
  return t;
}

bool same(std::string_view a, std::string_view b) {
  const std::string ta = tidy(a);
  // Two addresses that tidy to nothing, such as "" and "/", do not match, so a blank address never
  // ties a token to a service.
  return !ta.empty() && ta == tidy(b);
}

}  // namespace

Step next(const Keychain::TokenRead& keychain, const std::optional<SharedConnection>& shared,
          std::string_view server, std::string_view clientName) {
  if (keychain.kind() != Keychain::TokenRead::Kind::missing) return {};
  if (!shared || shared->token.empty()) return {};
  if (!same(shared->server, server)) return {};
  const std::string name = trimmedWhitespaceAndNewlines(clientName);
  if (name.empty() || !equalIgnoringCase(name, trimmedWhitespaceAndNewlines(shared->clientName)))
    return {};
  return Step{Step::VerifyThenAdopt{shared->token}};
}

}  // namespace trov::SignInRecovery
