/*
 * Pins when a token from the shared connection may be adopted into an empty keychain. Each case
 * passes the keychain's answer, the shared connection, the server and the client name to next, and
 * compares the step it returns.
 */
#include <gtest/gtest.h>

#include "TrovCore/Model/SignInRecovery.hpp"

using namespace trov;
using Token = Keychain::TokenRead;
using SignInRecovery::Step;

namespace {

// The fields after the name are fixed, so cases differ only in server, token and name.
SharedConnection stored(std::string server, std::string token, std::string clientName) {
  return SharedConnection{std::move(server), std::move(token), std::move(clientName), "", 1, 2,
                          std::nullopt};
}

// A default step asks for no action.
const Step nothing{};
Step adopt(std::string token) {
  return Step{Step::VerifyThenAdopt{std::move(token)}};
}

}  // namespace

TEST(SignInRecovery, AdoptsOnlyAMatchingTokenWhenTheKeychainHasNone) {
  // The blanks around the token are deliberate: server and name are tidied for comparing, but the
  // token must be handed on unchanged.
  const auto shared = stored("https://trov.example.com", " tok ", "Studio");
  struct Case {
    Token keychain;
    std::optional<SharedConnection> shared;
    std::string server, clientName;
    Step step;
  };
  // An unreadable keychain is not a missing token, since one may be there, so nothing is adopted.
  // Two servers that are both empty once tidied do not count as a match, and neither does a blank
  // client name.
  const std::vector<Case> cases = {
      {Token::found("mine"), shared, "https://trov.example.com", "Studio", nothing},
      {Token::unreadable(-25308), shared, "https://trov.example.com", "Studio", nothing},
      {Token::missing(), std::nullopt, "https://trov.example.com", "Studio", nothing},
      {Token::missing(), stored("https://trov.example.com", "", "Studio"),
       "https://trov.example.com", "Studio", nothing},
      {Token::missing(), stored(" / ", "tok", "Studio"), "", "Studio",
       nothing},  // empty once tidied
      {Token::missing(), shared, "https://trov.example.com", "Studio",
       adopt(" tok ")},  // not trimmed
      // Letter case, blanks around it and trailing slashes do not count…
      {Token::missing(), shared, "  HTTPS://Trov.Example.com//\n", "Studio", adopt(" tok ")},
      // …scheme and port do.
      {Token::missing(), shared, "http://trov.example.com", "Studio", nothing},
      {Token::missing(), shared, "https://trov.example.com:8443", "Studio", nothing},
      {Token::missing(), shared, "https://trov.example.com", "", nothing},
      {Token::missing(), shared, "https://trov.example.com", "   ", nothing},
      {Token::missing(), shared, "https://trov.example.com", " sTUDIO\t", adopt(" tok ")},
      {Token::missing(), shared, "https://trov.example.com", "Studio B", nothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignInRecovery::next(c.keychain, c.shared, c.server, c.clientName), c.step)
        << "'" << c.server << "' '" << c.clientName << "'";
  }
}
