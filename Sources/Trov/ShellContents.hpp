#pragma once

#include <functional>

#include "TrovApp/Views/SettingsWindowModel.hpp"

class QWidget;

namespace trov {

class AppModel;
class WindowsModel;

// What the shell's places show. A window's view is added here: its maker
// returns the widget (the shell owns it from then on); a maker left empty,
// or one that returns nullptr, leaves the place empty.
struct ShellContents {
  std::function<QWidget*(AppModel&, WindowsModel&)> panel;
  std::function<QWidget*(AppModel&, WindowsModel&)> settings;
  std::function<QWidget*(AppModel&, WindowsModel&)> activity;
  // The sheet over the Settings window that the model asks for; nullptr
  // when that sheet has no view yet (then none shows).
  std::function<QWidget*(AppModel&, const SettingsWindowModel::SheetAsk&)> sheet;
};

// The views of the application's places.
ShellContents shellContents();

}  // namespace trov
