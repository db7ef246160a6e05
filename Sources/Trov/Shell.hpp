#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Published.hpp"
#include "ShellContents.hpp"
#include "TrovApp/Views/MenuBarLabelModel.hpp"
#include "TrovApp/Views/SettingsWindowModel.hpp"
#include "TrovApp/Views/WindowsModel.hpp"

class QSystemTrayIcon;

namespace trov {

class AppModel;
class CommandMenus;
class PanelWindow;
class PlaceWindow;

// The desktop side of the application: the tray icon that shows the
// menu-bar label, the panel it opens, the Settings and Activity windows with
// their menus, and the sheets over Settings. It draws what the windows'
// models say and hands every click to them. Made after the model, on the
// main thread; goes before it.
class Shell : public QObject {
  Q_OBJECT
 public:
  struct Hooks {
    // Each time the label or the Settings window comes on screen.
    std::function<void()> wire;
  };

  Shell(AppModel& model, WindowsModel& windows, ShellContents contents, Hooks hooks = {});
  ~Shell() override;

  bool hasTray() const { return tray_ != nullptr; }
  // Another start of Trov asked this copy forward: opens the panel (an
  // ordinary window where there is no tray).
  void activate();

 private:
  void showLabel(const MenuBarLabelModel::State& state);
  void follow(const WindowsModel::Shown& shown);
  // Where the panel's top edge goes: under the tray.
  QPoint panelAnchor() const;
  void bringForward(Scene scene);
  void showSheet();
  void showAbout();
  PlaceWindow& place(Scene scene);

  AppModel& model_;
  WindowsModel& windows_;
  ShellContents contents_;
  Hooks hooks_;
  MenuBarLabelModel label_;
  SettingsWindowModel settingsModel_;

  std::unique_ptr<CommandMenus> commands_;
  QSystemTrayIcon* tray_ = nullptr;
  std::optional<MenuBarLabelModel::State> drawn_;
  std::unique_ptr<PanelWindow> panel_;
  std::unique_ptr<PlaceWindow> settings_;
  std::unique_ptr<PlaceWindow> activity_;
  std::optional<SettingsWindowModel::SheetAsk> sheetShown_;
  QPointer<QWidget> about_;
  std::optional<QPoint> trayClick_;  // the pointer when the tray icon was last clicked
  std::vector<Subscription> watching_;
};

}  // namespace trov
