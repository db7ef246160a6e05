#include "TrovApp/Views/ConnectSheetModel.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace trov {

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

bool letterOrNumber(UChar32 c) {
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

std::string firstCharacters(const icu::UnicodeString& text, int count) {
  const int32_t end = text.moveIndex32(0, std::min(count, text.countChar32()));
  std::string out;
  text.tempSubString(0, end).toUTF8String(out);
  return out;
}

}  // namespace

std::optional<std::string> ConnectSheetModel::cleanCode(const std::string& typed) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(typed);
  icu::UnicodeString upper = text;
  upper.toUpper(icu::Locale::getRoot());
  icu::UnicodeString kept;
  for (int32_t i = 0; i < upper.length(); i = upper.moveIndex32(i, 1)) {
    const UChar32 c = upper.char32At(i);
    if (letterOrNumber(c)) kept.append(c);
  }
  if (kept != text) return firstCharacters(kept, codeLength);
  if (text.countChar32() > codeLength) return firstCharacters(text, codeLength);
  return std::nullopt;
}

bool ConnectSheetModel::connectEnabled(const std::string& code, bool connecting) {
  return icu::UnicodeString::fromUTF8(code).countChar32() == codeLength && !connecting;
}

std::string ConnectSheetModel::connectTitle(bool connecting) {
  return connecting ? "Connecting" : "Connect";
}

std::string ConnectSheetModel::serverLine(const std::string& serverURL) {
  return "Server: " + serverURL;
}

void ConnectSheetModel::shown() {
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
  model_.connect(code);
}

void ConnectSheetModel::useCodeAfterOutcome() {
  model_.signIn.set(AppModel::SignInState::idle());
  useCode = true;
}

void ConnectSheetModel::useBrowser() {
  useCode = false;
  model_.connectError.set(std::nullopt);
}

}  // namespace trov
