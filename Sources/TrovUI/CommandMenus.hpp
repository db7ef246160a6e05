#pragma once

#include <QList>
#include <QObject>
#include <vector>

#include "TrovApp/Views/AppCommands.hpp"

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace trov {

// The application's commands as Qt actions, made once and shared by every
// menu that shows them: each window's menu bar and the tray's menu. The
// shortcuts work in any window of the application. A window's own command
// (Close) is made for each window's menu bar and works in that window.
class CommandMenus : public QObject {
  Q_OBJECT
 public:
  explicit CommandMenus(std::vector<AppCommand> commands, QObject* parent = nullptr);

  // The application's commands (a window's own have none here).
  QAction* action(const std::string& title) const;

  // A menu bar with one menu per group, for `window`, which it closes
  // (QWidget::close) for its Close.
  QMenuBar* menuBar(QWidget* window) const;
  // The commands in one menu, groups apart, for the tray.
  QMenu* flatMenu(QWidget* parent = nullptr) const;

 private:
  std::vector<AppCommand> commands_;
  std::vector<QAction*> actions_;  // one per command; none for a window's own
};

}  // namespace trov
