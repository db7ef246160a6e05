/*
 * Checks the logic behind the connect sheet, first through static functions and then through a
 * live sheet. The static checks pass in typed codes and sign-in states and compare the cleaned
 * code, form and words that come back, with no app model involved. The last test starts an app
 * model, connects a sheet to it through ports, and confirms that button calls change the sheet's
 * form together with the error and sign-in state the model holds.
 */
#include <gtest/gtest.h>

#include "../App/ModelRig.hpp"
#include "TrovApp/Views/ConnectSheetModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"

using namespace trov;

using Form = ConnectSheetModel::Form;
using SignIn = AppModel::SignInState;

TEST(ConnectSheetModel, TheCodeIsCleanedAsItIsTyped) {
  // nullopt means the typed text can stand; a string is what should replace it. Cleaning comes
  // before the cut to 8: "abcd-1234-xy" cut first would be "abcd-123" and end up one character
  // short.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"abcd", "ABCD"},                      // lower case becomes capitals
      {"ABCD-12", "ABCD12"},                 // punctuation goes
      {"AB CD.12!", "ABCD12"},               // spaces too
      {"ABCD1234", std::nullopt},            // clean and 8 long: stands as typed
      {"ABCD12345", "ABCD1234"},             // a 9-character paste keeps 8
      {"abcd-1234-xy", "ABCD1234"},          // cleans to more than 8
      {"\u00e9t\u00e91", "\u00c9T\u00c91"},  // an accented letter becomes its capital
      {"\u00c9\u0416\u0663", std::nullopt},  // letters and digits beyond ASCII stay
      {"", std::nullopt},
  };
  for (const auto& [typed, cleaned] : cases)
    EXPECT_EQ(ConnectSheetModel::cleanCode(typed), cleaned) << typed;

  EXPECT_FALSE(ConnectSheetModel::connectEnabled("ABCD123", false));
  EXPECT_TRUE(ConnectSheetModel::connectEnabled("ABCD1234", false));
  EXPECT_TRUE(ConnectSheetModel::connectEnabled("\u00c9BCD1234", false));  // characters, not bytes
  // In UTF-8 this is 8 bytes but 7 characters, so counting bytes would enable the button too
  // early.
  EXPECT_FALSE(ConnectSheetModel::connectEnabled("\u00c9BCD123", false));
  EXPECT_FALSE(ConnectSheetModel::connectEnabled("ABCD1234", true));
  EXPECT_EQ(ConnectSheetModel::connectTitle(true), "Connecting");
  EXPECT_EQ(ConnectSheetModel::connectTitle(false), "Connect");
}

TEST(ConnectSheetModel, TheFormAndItsWordsFollowTheSignInState) {
  using Words = ConnectSheetModel::Words;
  struct Case {
    SignIn state;
    bool useCode;
    Form form;
    Words words;
  };
  // useCode picks the form only while sign-in is idle. The waiting row and the failed row pass
  // true and still get their own forms, so the state outranks the choice.
  const std::vector<Case> cases = {
      {SignIn::idle(),
       false,
       Form::browser,
       {"With your Microsoft or Google account, in the browser.", "Use a code instead"}},
      {SignIn::idle(),
       true,
       Form::code,
       {"From Settings \u203A Connect a computer in the portal.",
        "Sign in in the browser instead"}},
      {SignIn::waiting(), true, Form::waiting, {"Finish signing in in your browser."}},
      // After a sign-in that did not connect: its message, and the code as the other way.
      {SignIn::refused(), false, Form::outcome, {"Not signed in.", "Use a code instead"}},
      {SignIn::expired(),
       false,
       Form::outcome,
       {"The sign-in link expired.", "Use a code instead"}},
      {SignIn::failed("No answer."), true, Form::outcome, {"No answer.", "Use a code instead"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnectSheetModel::form(c.state, c.useCode), c.form) << c.words.lead;
    EXPECT_EQ(ConnectSheetModel::words(c.state, c.useCode), c.words) << c.words.lead;
  }
  for (const auto& [state, message] :
       std::vector<std::pair<SignIn, std::string>>{{SignIn::refused(), "Not signed in."},
                                                   {SignIn::expired(), "The sign-in link expired."},
                                                   {SignIn::failed("No answer."), "No answer."}})
    EXPECT_EQ(ConnectSheetModel::outcome(state), message);
}

TEST(ConnectSheetModel, ButtonsChangeTheModelAsTheSheetSays) {
  test::ModelRig rig;
  auto& model = rig.start();
  ConnectSheetModel sheet(connectSheetPorts(model));

  sheet.setDeviceName("");
  EXPECT_EQ(model.settings().deviceName, "");  // an empty name is stored as typed

  model.connectError.set("Codes are 8 letters and numbers.");
  sheet.useCodeFromBrowser();
  EXPECT_EQ(sheet.form(), Form::code);
  EXPECT_TRUE(model.connectError.get());  // kept
  sheet.useBrowser();
  EXPECT_EQ(sheet.form(), Form::browser);
  EXPECT_FALSE(model.connectError.get());  // cleared

  model.signIn.set(SignIn::refused());
  EXPECT_EQ(sheet.form(), Form::outcome);
  // Two things must change here: the choice becomes the code, and sign-in returns to idle. Without
  // the reset the refused state would keep the outcome form up.
  sheet.useCodeAfterOutcome();
  EXPECT_EQ(model.signIn.get(), SignIn::idle());
  EXPECT_EQ(sheet.form(), Form::code);

  // Text that is clean already comes back as it is, so the result can go into the field either
  // way.
  EXPECT_EQ(sheet.type("abcd-12"), "ABCD12");
  EXPECT_EQ(sheet.type("ABCD12"), "ABCD12");
}
