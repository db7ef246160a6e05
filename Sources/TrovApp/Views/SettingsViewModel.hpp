#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TrovApp/App/AppSettings.hpp"
#include "TrovApp/Views/SharedPorts.hpp"
#include "TrovCore/Update/UpdateEligibility.hpp"
#include "TrovCore/Update/Updater.hpp"

namespace trov {

// The Settings window's content: which sections show, the account line,
// the office-hours times, the speed field and the update button. Every
// change goes into the model's settings as a whole value, or is one call of
// a model operation.
class SettingsViewModel {
 public:
  enum class Section {
    connection,
    thisMac,
    speed,
    schedule,
    finder,
    storage,
    add,
    updates,
    log,
    advanced,
    server
  };

  static std::string title(Section section);
  static std::vector<Section> sections(bool connected, const UpdateRole& role);
  // e-mail · client · as "device", the empty parts left out.
  static std::string accountLine(const AppSettings& settings);
  // The updater stands aside for management software (the one reason that
  // still shows the Updates section).
  static bool managed(const UpdateRole& role);

  // Office hours as a time of day and back: 540 is 09:00, 23:59 is 1439.
  struct TimeOfDay {
    int hour = 0;
    int minute = 0;
    bool operator==(const TimeOfDay&) const = default;
  };
  static TimeOfDay timeOf(int minutes);
  static int minutesOf(TimeOfDay time);

  // The speed as the field shows it in the person's locale: no fraction
  // digits for a whole number, one otherwise; and read back, none when the
  // text is not a number.
  static std::string speedText(double megabytesPerSecond);
  static std::optional<double> speedValue(const std::string& text);

  // The update button.
  struct UpdateButton {
    std::string title;
    bool primary = false;
    bool enabled = true;
    bool operator==(const UpdateButton&) const = default;
  };
  static UpdateButton updateButton(const Updater::State& state, const UpdateRole& role);
  // The whole Updates section: one sentence when management software looks
  // after Trov; else the automatic switch (only when Trov updates itself),
  // the button and a problem beside it.
  struct Updates {
    bool managed = false;
    bool autoSwitch = false;
    UpdateButton button{};
    std::optional<std::string> problem{};
    bool operator==(const Updates&) const = default;
  };
  static Updates updates(const Updater::State& state, const UpdateRole& role);
  static constexpr const char* managedNote = "Updates come from this computer's management.";

  // "Send diagnostics to Trov": on unless switched off; switching on leaves
  // the setting absent.
  static bool diagnosticsOn(const AppSettings& settings);
  static void setDiagnostics(AppSettings& settings, bool on);
  static constexpr const char* diagnosticsNote =
      "Trov\u2019s log from this computer, every three hours, so problems are spotted and fixed. "
      "Kept 31 days.";

  // The connection check's button while a check runs and after.
  static const char* checkTitle(bool checking) { return checking ? "Checking" : "Check again"; }

  struct Ports {
    SettingsPorts settings;
    std::function<void()> showConnect;  // asks for the sign-in sheet
  };
  explicit SettingsViewModel(Ports ports) : ports_(std::move(ports)) {}

  void setLimitOn(bool on);
  void setSpeed(double megabytesPerSecond);
  void setOnlyOutside(bool on);
  void setStart(TimeOfDay time);
  void setEnd(TimeOfDay time);
  void setDiagnostics(bool on);
  void signIn();

 private:
  Ports ports_;
};

}  // namespace trov
