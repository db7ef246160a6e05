/*
 * Checks which windows are open, which are brought forward, and the menu commands that act on
 * them. WindowsModel reports in two ways: shown tells its subscribers about a changed state, and
 * bringForward is called with a scene to raise. Watch records both in order, so the tests can
 * compare whole sequences and not just the end state. The last test runs commands by title and
 * looks for their effects in the rig and the windows.
 */
#include <gtest/gtest.h>

#include <vector>

#include "../App/ModelRig.hpp"
#include "TrovApp/Views/AppCommands.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovApp/Views/WindowsModel.hpp"

using namespace trov;

namespace {

// Both closures hold the address of this object, so it must not be copied or moved once built.
struct Watch {
  explicit Watch(WindowsModel& windows) {
    windows.bringForward = [this](Scene scene) { forward.push_back(scene); };
    watching = windows.shown.subscribe([this](const WindowsModel::Shown& s) { seen.push_back(s); });
  }
  std::vector<Scene> forward;
  std::vector<WindowsModel::Shown> seen;
  // Declared last, so it is destroyed before the two lists that its callback writes to.
  Subscription watching;
};

}  // namespace

TEST(WindowsModel, OpeningSettingsClosesThePanelFirstAndBringsSettingsForwardEveryTime) {
  WindowsModel windows;
  Watch watch(windows);

  windows.togglePanel();
  EXPECT_TRUE(windows.shown->panel);
  windows.openSettings();
  windows.openSettings();  // already open: only brought forward again

  // Three changes came from three calls: the first openSettings() makes two, and the second makes
  // none. An ASSERT, because the lines below index into the list.
  ASSERT_EQ(watch.seen.size(), 3u);
  // Closing the panel is a change of its own, so for one step nothing is open before Settings
  // appears.
  EXPECT_EQ(watch.seen[1],
            (WindowsModel::Shown{.settings = false, .activity = false, .panel = false}));
  EXPECT_EQ(watch.seen[2],
            (WindowsModel::Shown{.settings = true, .activity = false, .panel = false}));
  // Settings is listed twice, although the second call left shown as it was.
  EXPECT_EQ(watch.forward,
            (std::vector<Scene>{Scene::menuBarPanel, Scene::settings, Scene::settings}));
}

TEST(WindowsModel, ThePanelTogglesAndClosingWhatIsClosedTellsNothing) {
  WindowsModel windows;
  Watch watch(windows);

  windows.closeMenuBarPanel();
  windows.closed(Scene::activity);
  // Subscribing does not report the current state either, so the list starts out empty.
  EXPECT_TRUE(watch.seen.empty());

  windows.togglePanel();
  windows.togglePanel();
  windows.openActivity();
  windows.closed(Scene::activity);
  // The panel opens and closes, then Activity opens and closes: four changes, ending where it
  // began.
  EXPECT_EQ(watch.seen.size(), 4u);
  EXPECT_EQ(windows.shown.get(), WindowsModel::Shown{});
  // Closing raises nothing, so just the two openings are listed.
  EXPECT_EQ(watch.forward, (std::vector<Scene>{Scene::menuBarPanel, Scene::activity}));
}

TEST(WindowsModel, ScenesKeepTheirTitlesIdentifiersAndSizes) {
  const SceneSpec activity = sceneSpec(Scene::activity);
  EXPECT_EQ(activity.title, "Activity");
  EXPECT_EQ(activity.identifier, "activity");
  EXPECT_EQ(activity.width, 900);
  EXPECT_EQ(activity.height, 640);
  // Bringing Settings forward looks for a title that ends in "Settings".
  EXPECT_TRUE(sceneSpec(Scene::settings).title.ends_with("Settings"));
  EXPECT_EQ(sceneSpec(Scene::menuBarPanel).width, 330);
}

TEST(AppCommands, MenusTitlesAndShortcutsAndWhatEachCalls) {
  test::ModelRig rig;
  auto& model = rig.start();
  WindowsModel windows;
  int abouts = 0;
  const auto commands = appCommands(appCommandPorts(model), windows, [&] { ++abouts; });

  using Menu = AppCommand::Menu;
  // Order counts as well as content, since the commands are compared with this list position by
  // position.
  const std::vector<std::tuple<Menu, std::string, std::string>> expected = {
      {Menu::application, "About Trov", ""},
      {Menu::application, "Settings\u2026", "Ctrl+,"},
      {Menu::application, "Quit Trov", "Ctrl+Q"},
      {Menu::file, "Add Files or Folders\u2026", "Ctrl+O"},
      {Menu::file, "Ingest a Drive\u2026", "Ctrl+I"},
      {Menu::file, "Close", "Ctrl+W"},
      {Menu::view, "Open in Files", "Ctrl+Shift+F"},
      {Menu::view, "Open the Log", "Ctrl+Shift+L"},
      {Menu::window, "Activity", "Ctrl+0"},
  };
  // Stops the test on a different count, so the loop cannot read past the end of the commands.
  ASSERT_EQ(commands.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(commands[i].menu, std::get<0>(expected[i])) << i;
    EXPECT_EQ(commands[i].title, std::get<1>(expected[i])) << i;
    EXPECT_EQ(commands[i].shortcut, std::get<2>(expected[i])) << i;
  }

  // Finds a command by its title. A title that matches nothing runs nothing, and the check after
  // the call then fails.
  const auto run = [&](const std::string& title) {
    for (const auto& command : commands)
      if (command.title == title) command.run();
  };
  run("About Trov");
  EXPECT_EQ(abouts, 1);
  run("Open in Files");
  EXPECT_EQ(rig.finder->revealed, 1);
  run("Open the Log");
  // Opening the log also writes a line to it, and the path handed to the workspace is that of the
  // model's own log.
  EXPECT_EQ(rig.logLines().back(), "Log opened");
  ASSERT_EQ(rig.workspace.opened.size(), 1u);
  EXPECT_EQ(rig.workspace.opened[0], model.log().path().string());
  run("Activity");
  EXPECT_TRUE(windows.shown->activity);
  run("Settings\u2026");
  EXPECT_TRUE(windows.shown->settings);
  // Close acts on the window it is pressed in: the shell's to run.
  for (const auto& command : commands) {
    if (command.title == "Close") {
      EXPECT_EQ(command.reach, AppCommand::Reach::window);
    }
  }
  EXPECT_EQ(menuTitle(Menu::application), "Trov");
}
