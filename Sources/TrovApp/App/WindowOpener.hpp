#pragma once

namespace trov {

// What the model asks of the windows: the model never draws, it only asks
// for a window to come forward. Sheets follow the model's published fields.
class WindowOpener {
 public:
  virtual ~WindowOpener() = default;
  // Closes the menu-bar panel, brings the application forward and shows the
  // Settings window, which presents whatever sheet the model asks for.
  virtual void openSettings() = 0;
  // Closes the menu-bar panel when it is open.
  virtual void closeMenuBarPanel() = 0;
};

class FakeWindowOpener final : public WindowOpener {
 public:
  void openSettings() override { ++settingsOpened; }
  void closeMenuBarPanel() override { ++panelClosed; }
  int settingsOpened = 0;
  int panelClosed = 0;
};

}  // namespace trov
