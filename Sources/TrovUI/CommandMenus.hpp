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
// shortcuts work in any window of the application.
class CommandMenus : public QObject {
  Q_OBJECT
 public:
  explicit CommandMenus(std::vector<AppCommand> commands, QObject* parent = nullptr);

  const QList<QAction*>& actions() const { return actions_; }
  QAction* action(const std::string& title) const;

  // A menu bar with one menu per group, for a window.
  QMenuBar* menuBar(QWidget* window) const;
  // The commands in one menu, groups apart, for the tray.
  QMenu* flatMenu(QWidget* parent = nullptr) const;

 private:
  std::vector<AppCommand> commands_;
  QList<QAction*> actions_;
};

}  // namespace trov
