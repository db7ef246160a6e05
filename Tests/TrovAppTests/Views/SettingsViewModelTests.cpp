/*
 * Covers the logic behind the settings view: which sections are listed, how values become text and
 * back, what the update button says, and how changes reach the settings. Most of it is static
 * functions called with plain values. Only the last test starts a model rig, because there the
 * setters have to pass through the ports into the model's own settings.
 */
#include <gtest/gtest.h>
#include <unicode/locid.h>

#include "../App/ModelRig.hpp"
#include "TrovApp/Views/SettingsViewModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"

using namespace trov;

using Section = SettingsViewModel::Section;

TEST(SettingsViewModel, SectionsSignedInAndOutAndTheUpdatesRule) {
  const auto out = SettingsViewModel::sections(false, UpdateRole::updates());
  EXPECT_EQ(out,
            (std::vector<Section>{Section::connection, Section::speed, Section::schedule,
                                  Section::finder, Section::storage, Section::add, Section::updates,
                                  Section::log, Section::advanced, Section::server}));
  const auto in = SettingsViewModel::sections(true, UpdateRole::updates());
  // Signed in, thisMac comes second, the place that speed holds in the signed-out list.
  EXPECT_EQ(in[1], Section::thisMac);
  const auto has = [](const std::vector<Section>& s) {
    return std::find(s.begin(), s.end(), Section::updates) != s.end();
  };
  EXPECT_TRUE(has(SettingsViewModel::sections(true, UpdateRole::tellsOnly("no bundle"))));
  // A role that steps aside normally loses the section, as the build folder does below. The
  // managed reason is the exception, so the section stays and can say who looks after updates.
  EXPECT_TRUE(has(SettingsViewModel::sections(
      true, UpdateRole::stepsAside(std::string(UpdateEligibility::managedReason)))));
  EXPECT_FALSE(has(SettingsViewModel::sections(true, UpdateRole::stepsAside("a build folder"))));
}

TEST(SettingsViewModel, AccountLineTimesSpeedAndDiagnostics) {
  AppSettings s;
  s.email = "";
  s.clientName = "";
  s.deviceName = "";
  // An empty email or client name is left out together with its separator dot. The device name is
  // kept even when empty, which leaves just the quotes.
  EXPECT_EQ(SettingsViewModel::accountLine(s), "as \"\"");
  s.email = "sam@example.com";
  s.clientName = "Example Films";
  s.deviceName = "Edit 2";
  EXPECT_EQ(SettingsViewModel::accountLine(s),
            "sam@example.com \u00B7 Example Films \u00B7 as \"Edit 2\"");

  // Times are stored as minutes since midnight: 540 is 9 * 60, and 1050 is 17 * 60 + 30. The last
  // minute of a day is 23 * 60 + 59 = 1439.
  EXPECT_EQ(SettingsViewModel::timeOf(540), (SettingsViewModel::TimeOfDay{9, 0}));
  EXPECT_EQ(SettingsViewModel::timeOf(1050), (SettingsViewModel::TimeOfDay{17, 30}));
  EXPECT_EQ(SettingsViewModel::minutesOf({0, 0}), 0);
  EXPECT_EQ(SettingsViewModel::minutesOf({23, 59}), 1439);

  UErrorCode status = U_ZERO_ERROR;
  // The ICU default locale belongs to the whole process, so it is kept here and put back below.
  // Otherwise later tests would format numbers in the locale this one left behind.
  const icu::Locale before = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("de", "DE"), status);
  EXPECT_EQ(SettingsViewModel::speedText(20), "20");
  EXPECT_EQ(SettingsViewModel::speedText(2.5), "2,5");
  EXPECT_EQ(SettingsViewModel::speedValue("2,5"), 2.5);
  // Reading the text does not judge the number: a negative speed comes back as it was typed, and
  // only text that is no number gives nullopt.
  EXPECT_EQ(SettingsViewModel::speedValue("-1"), -1.0);
  EXPECT_EQ(SettingsViewModel::speedValue("fast"), std::nullopt);
  icu::Locale::setDefault(icu::Locale("en", "AU"), status);
  // One decimal is kept. 2.25 lies exactly between 2.2 and 2.3, and ICU rounds such a tie to the
  // even digit.
  EXPECT_EQ(SettingsViewModel::speedText(2.25), "2.2");
  icu::Locale::setDefault(before, status);

  AppSettings d;
  EXPECT_TRUE(SettingsViewModel::diagnosticsOn(d));
  // The setting is stored the other way round from the switch: switching diagnostics off stores
  // true, and switching them on removes the value.
  SettingsViewModel::setDiagnostics(d, false);
  EXPECT_EQ(d.diagnosticsOff, true);
  EXPECT_FALSE(SettingsViewModel::diagnosticsOn(d));
  SettingsViewModel::setDiagnostics(d, true);
  EXPECT_EQ(d.diagnosticsOff, std::nullopt);  // absent, not false
}

TEST(SettingsViewModel, TheUpdateButtonFollowsTheUpdatersState) {
  using U = Updater;
  // Only the version is filled in, since it is the one part of the feed that the button titles
  // below show.
  const auto feed = [] {
    return UpdateFeed{.version = *TrovVersion::parse("2.1"),
                      .url = {},
                      .bytes = 0,
                      .sha256 = {},
                      .minOS = {},
                      .date = {}};
  };
  struct Case {
    U::State state;
    UpdateRole role;
    SettingsViewModel::UpdateButton button;
  };
  // The last flag is false just while the updater is busy, in Checking and Fetching. The one
  // before it is true where there is an update to take or finish. The fraction 0.429 shows as 42%,
  // cut and not rounded, and the same available update gets another title when the role only
  // tells.
  const std::vector<Case> cases = {
      {U::Idle{}, UpdateRole::updates(), {"Check for updates", false, true}},
      {U::Checking{}, UpdateRole::updates(), {"Checking", false, false}},
      {U::Fetching{0.429}, UpdateRole::updates(), {"Downloading 42%", false, false}},
      {U::Available{feed()}, UpdateRole::updates(), {"Update to 2.1", true, true}},
      {U::Available{feed()}, UpdateRole::tellsOnly("x"), {"Download Trov 2.1", true, true}},
      {U::Ready{*TrovVersion::parse("2.1")},
       UpdateRole::updates(),
       {"Restart to finish", true, true}},
      {U::Problem{"no feed"}, UpdateRole::updates(), {"Check for updates", false, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SettingsViewModel::updateButton(c.state, c.role), c.button) << c.button.title;

  // The section around the button.
  const auto managed = SettingsViewModel::updates(
      U::Problem{"no feed"}, UpdateRole::stepsAside(std::string(UpdateEligibility::managedReason)));
  // The automatic switch is offered only to the role that installs updates itself. A managed copy
  // and one that only tells both go without it.
  EXPECT_TRUE(managed.managed);
  EXPECT_FALSE(managed.autoSwitch);
  const auto own = SettingsViewModel::updates(U::Problem{"no feed"}, UpdateRole::updates());
  EXPECT_TRUE(own.autoSwitch);
  EXPECT_EQ(own.problem, "no feed");
  const auto telling = SettingsViewModel::updates(U::Idle{}, UpdateRole::tellsOnly("x"));
  EXPECT_FALSE(telling.autoSwitch);
  EXPECT_EQ(telling.problem, std::nullopt);
}

TEST(SettingsViewModel, ChangesGoIntoTheSettings) {
  test::ModelRig rig;
  auto& model = rig.start();
  SettingsViewModel view(settingsViewPorts(model));
  view.setLimitOn(true);
  view.setSpeed(2.5);
  view.setOnlyOutside(true);
  view.setStart({8, 15});
  view.setEnd({23, 59});
  view.setDiagnostics(false);
  const AppSettings& s = model.settings();
  EXPECT_TRUE(s.limitOn);
  EXPECT_EQ(s.limitMBps, 2.5);
  EXPECT_TRUE(s.officeHours.onlyOutside);
  // 8 * 60 + 15 = 495: the setter turns the time of day into the stored minutes.
  EXPECT_EQ(s.officeHours.startMinute, 495);
  EXPECT_EQ(s.officeHours.endMinute, 1439);
  EXPECT_EQ(s.diagnosticsOff, true);
  // Signing in is asked for through the model's showConnect flag, which the window turns into a
  // sheet.
  view.signIn();
  EXPECT_TRUE(model.showConnect.get());
}
