#include <gtest/gtest.h>

#include "../App/ModelRig.hpp"
#include "TrovApp/Views/PermissionRowModel.hpp"
#include "TrovApp/Views/SettingsWindowModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"

using namespace trov;

using Trailing = PermissionRowModel::Trailing;
using State = PermissionState;

TEST(PermissionRowModel, TheTrailingControlFollowsTheState) {
  struct Case {
    Permission permission;
    State state;
    bool finderOn, compact;
    Trailing trailing;
    bool off;
    std::string button;
    std::string note{};
    std::string word{};
  };
  const std::vector<Case> cases = {
      {Permission::network, State::on, false, true, Trailing::on, false, "", "", "On"},
      {Permission::network, State::checking, false, true, Trailing::checking, false, ""},
      {Permission::drives, State::whenPlugged, false, true, Trailing::note, false, "",
       "Asks when one is plugged in"},
      // Nothing on this computer can look for nodes: the row says so and offers nothing.
      {Permission::network, State::unavailable, false, true, Trailing::note, false, "",
       "Discovery is not running"},
      {Permission::login, State::notAsked, false, false, Trailing::button, false, "Turn on"},
      {Permission::notifications, State::notAsked, false, false, Trailing::button, false, "Allow"},
      {Permission::network, State::notAsked, false, true, Trailing::button, false, "Allow"},
      // Off: a compact row says so before its button, a full row shows the button alone.
      {Permission::network, State::off, false, true, Trailing::button, true, "Open Settings", "",
       "Off"},
      {Permission::network, State::off, false, false, Trailing::button, false, "Open Settings"},
      // The Finder off with its switch off is turned on here; with the switch on
      // the desktop's settings hold what is missing.
      {Permission::finder, State::off, false, true, Trailing::button, true, "Turn on", "", "Off"},
      {Permission::finder, State::off, true, true, Trailing::button, true, "Open Settings", "",
       "Off"},
  };
  for (const Case& c : cases) {
    const auto row = PermissionRowModel::row(c.permission, c.state, c.finderOn, c.compact);
    SCOPED_TRACE(std::string(rawValue(c.permission)) + " " + std::string(rawValue(c.state)));
    EXPECT_EQ(row.trailing, c.trailing);
    EXPECT_EQ(row.off, c.off);
    EXPECT_EQ(row.button, c.button);
    EXPECT_EQ(row.note, c.note);
    EXPECT_EQ(row.word, c.word);
  }
}

// A mount that failed is not mended in any settings: the file manager's row
// tries it again; other rows and a mount merely switched off keep theirs.
TEST(PermissionRowModel, AFailedMountIsTriedAgainFromItsRow) {
  EXPECT_EQ(PermissionRowModel::row(Permission::finder, State::off, true, true, true).button,
            "Try again");
  EXPECT_EQ(PermissionRowModel::row(Permission::finder, State::off, true, false, true).button,
            "Try again");
  EXPECT_EQ(PermissionRowModel::row(Permission::finder, State::off, false, true, true).button,
            "Turn on");
  EXPECT_EQ(PermissionRowModel::row(Permission::network, State::off, true, true, true).button,
            "Open Settings");
  EXPECT_EQ(
      PermissionRowModel::rows({{Permission::finder, State::off}}, true, true, true)[0].button,
      "Try again");
}

TEST(PermissionRowModel, RowsComeInOrderAndUncheckedOnesAreBeingChecked) {
  const auto rows = PermissionRowModel::rows({{Permission::login, State::on}}, false, true);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].permission, Permission::finder);
  EXPECT_EQ(rows[4].permission, Permission::drives);
  EXPECT_EQ(rows[0].trailing, Trailing::checking);  // before the first refresh
  EXPECT_EQ(rows[3].trailing, Trailing::on);

  // A compact row has neither icon nor explanation.
  EXPECT_EQ(rows[1].title, "Find the trov on this network");
  EXPECT_EQ(rows[1].why, "");
  EXPECT_EQ(rows[1].symbol, "");
  const auto full = PermissionRowModel::row(Permission::network, State::off, false, false);
  EXPECT_EQ(full.why, "At the office, files move across the room instead of the internet.");
  EXPECT_EQ(full.symbol, "wifi");
}

TEST(PermissionRowModel, FinishingTheSetUpMarksItDoneAndEscapeDoesNot) {
  test::ModelRig rig;
  auto& model = rig.start();
  // Escape only closes the sheet: the set-up may be offered again.
  SettingsWindowModel window(settingsWindowPorts(model));
  model.showSetup.set(true);
  window.dismissed(SettingsWindowModel::Sheet::setup);
  EXPECT_FALSE(model.showSetup.get());
  EXPECT_EQ(model.settings().setupDone, std::nullopt);

  model.showSetup.set(true);
  PermissionRowModel::finishSetup(permissionRowPorts(model));
  EXPECT_FALSE(model.showSetup.get());
  EXPECT_EQ(model.settings().setupDone, std::optional<bool>(true));
}
