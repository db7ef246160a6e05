#pragma once

#include <optional>
#include <string>

#include "TrovApp/App/AppModel.hpp"

namespace trov {

// The sign-in sheet: which form shows for the model's sign-in state, the
// connect code's clean-up, and what its buttons do. The code, the name
// field's text and the choice of the code form are the sheet's own.
class ConnectSheetModel {
 public:
  enum class Form { browser, code, waiting, outcome };

  static constexpr std::size_t codeLength = 8;

  // The form for a sign-in state; `outcome` carries its message.
  static Form form(const AppModel::SignInState& signIn, bool useCode);
  static std::string outcome(const AppModel::SignInState& signIn);
  // What the code becomes after the person typed or pasted `typed`: upper
  // case, letters and numbers of any script only, at most 8 of them. None
  // when the text stands as typed.
  static std::optional<std::string> cleanCode(const std::string& typed);
  static bool connectEnabled(const std::string& code, bool connecting);
  static std::string connectTitle(bool connecting);
  static std::string serverLine(const std::string& serverURL);

  explicit ConnectSheetModel(AppModel& model) : model_(model) {}

  // Each time the sheet shows: the name field takes the stored name.
  void shown();
  // The code field changed to `typed`; answers the code that stands.
  const std::string& type(const std::string& typed);
  void setDeviceName(const std::string& name);
  // "Connect", and Return in the code field. A claim under way is not
  // started a second time.
  void connect();
  void signInWithBrowser() { model_.session().signInWithBrowser(); }
  void cancel() { model_.session().cancelSignIn(); }
  void quit() { model_.quit(); }
  // "Use a code instead" on the browser form: the problem shown stays.
  void useCodeFromBrowser() { useCode = true; }
  // "Use a code instead" after a browser sign-in that did not connect.
  void useCodeAfterOutcome();
  // "Sign in in the browser instead": the problem shown goes.
  void useBrowser();

  Form form() const { return form(model_.signIn.get(), useCode); }

  std::string code;
  std::string deviceName;
  bool useCode = false;

 private:
  AppModel& model_;
};

}  // namespace trov
