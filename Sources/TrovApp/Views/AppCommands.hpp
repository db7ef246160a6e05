#pragma once

#include <functional>
#include <string>
#include <vector>

namespace trov {

class WindowsModel;

// The application's menu commands, in menu order. Shortcuts are written as
// Qt reads key sequences ("Ctrl+Shift+F"); Ctrl stands where the other
// desktop has Command.
struct AppCommand {
  enum class Menu { application, file, view, window };
  // Where a command acts: on the application, or on the window whose menu
  // holds it (Close), which the tray's menu has none of.
  enum class Reach { application, window };
  Menu menu;
  std::string title;
  std::string shortcut;       // empty: none
  std::function<void()> run;  // none for a window's command: the shell closes it
  Reach reach = Reach::application;
};

// The title the shell gives a menu.
std::string menuTitle(AppCommand::Menu menu);

// What the commands run.
struct AppCommandPorts {
  std::function<void()> quit;
  std::function<void()> chooseFiles;
  std::function<void()> chooseDriveToIngest;
  std::function<void()> openInFiles;
  std::function<void()> openLog;
};

// `showAbout` shows the About box, which the shell draws.
std::vector<AppCommand> appCommands(AppCommandPorts ports, WindowsModel& windows,
                                    std::function<void()> showAbout);

}  // namespace trov
