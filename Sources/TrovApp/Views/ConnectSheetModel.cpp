/*
 * Decides which sign-in form shows and tidies the connect code before a claim starts. The static
 * functions work from their arguments alone; the other methods keep the sheet's own fields and
 * pass the rest to the model and its session. The form follows from the model's sign-in state
 * together with useCode, so a change of form may need both.
 */
#include "TrovApp/Views/ConnectSheetModel.hpp"

#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"

namespace trov {

// useCode counts only while the state is idle; the other states pick the form by themselves.
ConnectSheetModel::Form ConnectSheetModel::form(const AppModel::SignInState& signIn, bool useCode) {
  using Kind = AppModel::SignInState::Kind;
  switch (signIn.kind) {
    case Kind::idle:
      return useCode ? Form::code : Form::browser;
    case Kind::waiting:
      return Form::waiting;
    case Kind::refused:
    case Kind::expired:
    case Kind::failed:
      return Form::outcome;
  }
  return Form::browser;
}

std::string ConnectSheetModel::outcome(const AppModel::SignInState& signIn) {
  using Kind = AppModel::SignInState::Kind;
  if (signIn.kind == Kind::refused) return "Not signed in.";
  if (signIn.kind == Kind::expired) return "The sign-in link expired.";
  return signIn.message;
}

namespace {

std::string firstCharacters(const std::string& text, std::size_t count) {
  std::string out;
  for (const auto character : characters(text)) {
    if (count-- == 0) break;
    out += character;
  }
  return out;
}

}  // namespace

std::optional<std::string> ConnectSheetModel::cleanCode(const std::string& typed) {
  std::string kept;
  // Named: the characters are views into it, and a temporary would be gone
  // before the loop reads them.
  const std::string upper = unicodeUppercased(typed);
  for (const auto character : characters(upper))
    if (isLetterOrNumber(character)) kept += character;
  // Typed "ab-12" becomes "AB12" here, since upper case and the dropped dash both make kept
  // differ.
  if (kept != typed) return firstCharacters(kept, codeLength);
  // Reached only when nothing was changed or dropped, so length is all that is left to check:
  // "ABCD12345" is cut to "ABCD1234".
  if (characters(typed).size() > codeLength) return firstCharacters(typed, codeLength);
  return std::nullopt;
}

bool ConnectSheetModel::connectEnabled(const std::string& code, bool connecting) {
  return characters(code).size() == codeLength && !connecting;
}

std::string ConnectSheetModel::connectTitle(bool connecting) {
  return connecting ? "Connecting" : "Connect";
}

std::string ConnectSheetModel::serverLine(const std::string& serverURL) {
  return "Server: " + serverURL;
}

void ConnectSheetModel::shown() {
  // Going through the setter also writes the same name back to the settings.
  setDeviceName(model_.settings().deviceName);
}

const std::string& ConnectSheetModel::type(const std::string& typed) {
  code = cleanCode(typed).value_or(typed);
  return code;
}

void ConnectSheetModel::setDeviceName(const std::string& name) {
  deviceName = name;
  model_.changeSettings([&](AppSettings& settings) { settings.deviceName = name; });
}

void ConnectSheetModel::connect() {
  if (model_.connecting.get()) return;
  model_.session().connect(code);
}

void ConnectSheetModel::useCodeAfterOutcome() {
  // The state must return to idle, or form() would stay on the outcome whatever useCode says.
  model_.signIn.set(AppModel::SignInState::idle());
  useCode = true;
}

void ConnectSheetModel::useBrowser() {
  useCode = false;
  model_.connectError.set(std::nullopt);
}

}  // namespace trov
