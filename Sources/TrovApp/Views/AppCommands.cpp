#include "TrovApp/Views/AppCommands.hpp"

#include "TrovApp/App/AppModel.hpp"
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
      break;
  }
  return "Window";
}

std::vector<AppCommand> appCommands(AppModel& model, WindowsModel& windows,
                                    std::function<void()> showAbout) {
  using Menu = AppCommand::Menu;
  return {
      {Menu::application, "About Trov", "", std::move(showAbout)},
      {Menu::application, "Quit Trov", "Ctrl+Q", [&model] { model.quit(); }},
      {Menu::file, "Add Files or Folders\u2026", "Ctrl+O",
       [&model] { model.drops().chooseFiles(); }},
      {Menu::file, "Ingest a Drive\u2026", "Ctrl+I", [&model] { model.ingest().choose(); }},
      {Menu::view, "Open in Files", "Ctrl+Shift+F", [&model] { model.finder().reveal(); }},
      {Menu::view, "Open the Log", "Ctrl+Shift+L", [&model] { model.openLog(); }},
      {Menu::window, "Activity", "Ctrl+0", [&windows] { windows.openActivity(); }},
  };
}

}  // namespace trov
