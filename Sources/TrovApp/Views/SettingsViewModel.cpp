/*
 * Supplies what the Settings window shows and carries its edits back to the settings. The static
 * functions work from the values they are given: section order, account line, time and speed
 * conversions, and the update button's look. The setters hand a small change to
 * ports_.settings.change and keep no copy of their own. Reading a speed and showing it share one
 * number format, so both follow the same locale.
 */
#include "TrovApp/Views/SettingsViewModel.hpp"

#include <unicode/numfmt.h>

#include <memory>

namespace trov {

std::string SettingsViewModel::title(Section section) {
  switch (section) {
    case Section::connection:
      return "Connection";
    case Section::thisMac:
      return "This computer";
    case Section::speed:
      return "Speed";
    case Section::schedule:
      return "Schedule";
    case Section::finder:
      return "In the file manager";
    case Section::storage:
      return "Storage on this computer";
    case Section::add:
      return "Add";
    case Section::updates:
      return "Updates";
    case Section::log:
      return "Log";
    case Section::advanced:
      return "Advanced";
    case Section::server:
      return "Server";
  }
  return "";
}

bool SettingsViewModel::managed(const UpdateRole& role) {
  return role.managed();
}

std::vector<SettingsViewModel::Section> SettingsViewModel::sections(bool connected,
                                                                    const UpdateRole& role) {
  // The order of the pushes is the order on screen. Connection always comes first, and thisMac
  // joins only when connected.
  std::vector<Section> shown = {Section::connection};
  if (connected) shown.push_back(Section::thisMac);
  for (Section s :
       {Section::speed, Section::schedule, Section::finder, Section::storage, Section::add})
    shown.push_back(s);
  // A role that steps aside hides this section unless it is managed, since then there is still a
  // sentence to show.
  if (role.kind() != UpdateRole::Kind::stepsAside || role.managed())
    shown.push_back(Section::updates);
  for (Section s : {Section::log, Section::advanced, Section::server}) shown.push_back(s);
  return shown;
}

std::string SettingsViewModel::accountLine(const AppSettings& settings) {
  std::string line;
  // Each part that is not empty brings its own separator, so none is left dangling: with no
  // e-mail, client "Studio" and device "Desk", the line is Studio · as "Desk".
  for (const std::string* part : {&settings.email, &settings.clientName})
    if (!part->empty()) line += *part + " \u00B7 ";
  return line + "as \"" + settings.deviceName + "\"";
}

SettingsViewModel::TimeOfDay SettingsViewModel::timeOf(int minutes) {
  const int hour = minutes / 60;
  // 545 gives hour 9 and minute 545 - 540 = 5. Nothing is clamped, so 1440 comes out as hour 24.
  return {hour, minutes - hour * 60};
}

int SettingsViewModel::minutesOf(TimeOfDay time) {
  return time.hour * 60 + time.minute;
}

namespace {

// Makes a fresh format for the default locale at each call, or null when ICU cannot supply one;
// both callers must test for that.
std::unique_ptr<icu::NumberFormat> speedFormat() {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(
      icu::NumberFormat::createInstance(icu::Locale::getDefault(), status));
  if (U_FAILURE(status) || !format) return nullptr;
  format->setMinimumFractionDigits(0);
  format->setMaximumFractionDigits(1);
  return format;
}

}  // namespace

std::string SettingsViewModel::speedText(double megabytesPerSecond) {
  const auto format = speedFormat();
  // The fallback ignores the one-digit limit: 2.5 becomes text with six decimals.
  if (!format) return std::to_string(megabytesPerSecond);
  icu::UnicodeString text;
  format->format(megabytesPerSecond, text);
  std::string out;
  return text.toUTF8String(out);
}

std::optional<double> SettingsViewModel::speedValue(const std::string& text) {
  const auto format = speedFormat();
  if (!format) return std::nullopt;
  icu::Formattable value;
  icu::ParsePosition position(0);
  // Trimmed first, so that spaces around the number don't upset the length comparison below.
  const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text).trim();
  format->parse(input, value, position);
  // The parser stops quietly at the first character it can't use, so the whole input must be
  // consumed: "12x" stops at 2 of 3 and gives none. The test for 0 catches empty text, where index
  // and length are equal. The sign and size of the number are not checked here.
  if (position.getIndex() == 0 || position.getIndex() != input.length()) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  const double number = value.getDouble(status);
  if (U_FAILURE(status)) return std::nullopt;
  return number;
}

SettingsViewModel::UpdateButton SettingsViewModel::updateButton(const Updater::State& state,
                                                                const UpdateRole& role) {
  UpdateButton button{.title = Updater::label(state)};
  if (const auto* available = std::get_if<Updater::Available>(&state)) {
    // When the role is not one that updates itself, the button offers a download with the version
    // in place of the updater's label.
    if (role.kind() != UpdateRole::Kind::updates)
      button.title = "Download Trov " + available->feed.version.description();
    button.primary = true;
  }
  if (std::holds_alternative<Updater::Ready>(state)) button.primary = true;
  if (std::holds_alternative<Updater::Checking>(state) ||
      std::holds_alternative<Updater::Fetching>(state))
    button.enabled = false;
  return button;
}

SettingsViewModel::Updates SettingsViewModel::updates(const Updater::State& state,
                                                      const UpdateRole& role) {
  // A managed role returns early, leaving the button and problem at their defaults.
  if (role.managed()) return {.managed = true};
  Updates updates{.autoSwitch = role.kind() == UpdateRole::Kind::updates,
                  .button = updateButton(state, role)};
  if (const auto* problem = std::get_if<Updater::Problem>(&state)) updates.problem = problem->why;
  return updates;
}

bool SettingsViewModel::diagnosticsOn(const AppSettings& settings) {
  // Absent and false both count as on; only a stored true means off.
  return settings.diagnosticsOff != true;
}

void SettingsViewModel::setDiagnostics(AppSettings& settings, bool on) {
  settings.diagnosticsOff = on ? std::nullopt : std::optional<bool>(true);
}

void SettingsViewModel::setLimitOn(bool on) {
  // The lambda borrows its argument by reference, here and in the setters below, so change has to
  // run it before returning.
  ports_.settings.change([&](AppSettings& s) { s.limitOn = on; });
}

void SettingsViewModel::setSpeed(double megabytesPerSecond) {
  ports_.settings.change([&](AppSettings& s) { s.limitMBps = megabytesPerSecond; });
}

void SettingsViewModel::setOnlyOutside(bool on) {
  ports_.settings.change([&](AppSettings& s) { s.officeHours.onlyOutside = on; });
}

void SettingsViewModel::setStart(TimeOfDay time) {
  // Start and end are stored separately and not compared with each other.
  ports_.settings.change([&](AppSettings& s) { s.officeHours.startMinute = minutesOf(time); });
}

void SettingsViewModel::setEnd(TimeOfDay time) {
  ports_.settings.change([&](AppSettings& s) { s.officeHours.endMinute = minutesOf(time); });
}

void SettingsViewModel::setDiagnostics(bool on) {
  ports_.settings.change([&](AppSettings& s) { setDiagnostics(s, on); });
}

void SettingsViewModel::signIn() {
  ports_.showConnect();
}

}  // namespace trov
