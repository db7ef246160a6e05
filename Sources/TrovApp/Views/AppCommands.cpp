/*
 * Builds the application's menu commands as plain data and names the menus that hold them, so the
 * shell has only to draw the entries and call what they carry.
 */
#include "TrovApp/Views/AppCommands.hpp"

#include "TrovApp/Views/WindowsModel.hpp"

namespace trov {

std::string menuTitle(AppCommand::Menu menu) {
  switch (menu) {
    case AppCommand::Menu::application:
      return "Trov";
    case AppCommand::Menu::file:
      return "File";
    case AppCommand::Menu::view:
      return "View";
    case AppCommand::Menu::window:
      // Falls to the last return, which also answers for a value outside the enum.
      break;
  }
  return "Window";
}

// The Settings and Activity entries hold windows by reference, so it must outlive the returned
// commands. The ports come by value and each callback is moved into its one entry.
std::vector<AppCommand> appCommands(AppCommandPorts ports, WindowsModel& windows,
                                    std::function<void()> showAbout) {
  using Menu = AppCommand::Menu;
  return {
      {Menu::application, "About Trov", "", std::move(showAbout)},
      {Menu::application, "Settings\u2026", "Ctrl+,", [&windows] { windows.openSettings(); }},
      {Menu::application, "Quit Trov", "Ctrl+Q", std::move(ports.quit)},
      {Menu::file, "Add Files or Folders\u2026", "Ctrl+O", std::move(ports.chooseFiles)},
      {Menu::file, "Ingest a Drive\u2026", "Ctrl+I", std::move(ports.chooseDriveToIngest)},
      {Menu::file, "Close", "Ctrl+W", {}, AppCommand::Reach::window},
      {Menu::view, "Open in Files", "Ctrl+Shift+F", std::move(ports.openInFiles)},
      {Menu::view, "Open the Log", "Ctrl+Shift+L", std::move(ports.openLog)},
      {Menu::window, "Activity", "Ctrl+0", [&windows] { windows.openActivity(); }},
  };
}

}  // namespace trov
