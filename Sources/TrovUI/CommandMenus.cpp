/*
 * Turns the list of commands into QActions and lends the same actions to each menu bar and to the
 * flat menu, so a shortcut is registered only once. commands_ and actions_ run in parallel by
 * index. A window's own command is made afresh in menuBar(), with a shortcut bound to that window.
 */
#include "TrovUI/CommandMenus.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace trov {

namespace {

QAction* made(const AppCommand& command, QObject* owner, Qt::ShortcutContext context) {
  auto* action = new QAction(QString::fromStdString(command.title), owner);
  if (!command.shortcut.empty())
    action->setShortcut(QKeySequence(QString::fromStdString(command.shortcut)));
  action->setShortcutContext(context);
  return action;
}

}  // namespace

CommandMenus::CommandMenus(std::vector<AppCommand> commands, QObject* parent)
    : QObject(parent), commands_(std::move(commands)) {
  for (const AppCommand& command : commands_) {
    if (command.reach == AppCommand::Reach::window) {
      // The null keeps the two lists in step, so actions_[i] still belongs to commands_[i].
      actions_.push_back(nullptr);
      continue;
    }
    QAction* action = made(command, this, Qt::ApplicationShortcut);
    connect(action, &QAction::triggered, this, [run = command.run] {
      if (run) run();
    });
    actions_.push_back(action);
  }
}

QAction* CommandMenus::action(const std::string& title) const {
  for (std::size_t i = 0; i < commands_.size(); ++i)
    if (commands_[i].title == title) return actions_[i];
  return nullptr;
}

QMenuBar* CommandMenus::menuBar(QWidget* window) const {
  auto* bar = new QMenuBar(window);
  QMenu* menu = nullptr;
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const AppCommand& command = commands_[i];
    // A new menu starts where the group changes, so a group's commands must stand together: file,
    // file, view gives two menus, but file, view, file gives three.
    if (i == 0 || command.menu != commands_[i - 1].menu)
      menu = bar->addMenu(QString::fromStdString(menuTitle(command.menu)));
    QAction* action = actions_[i];
    if (!action) {
      // Without a window there is nothing to close, so the command is left out.
      if (!window) continue;
      // Its shortcut works while this window (or its sheet) is active;
      // the window keeps it for when its menu bar is hidden too.
      action = made(command, window, Qt::WindowShortcut);
      connect(action, &QAction::triggered, window, [window] { window->close(); });
      menu->addSeparator();
      window->addAction(action);
    }
    menu->addAction(action);
  }
  return bar;
}

QMenu* CommandMenus::flatMenu(QWidget* parent) const {
  using Menu = AppCommand::Menu;
  auto* menu = new QMenu(parent);
  // The application's own group (About, Quit) goes last, as tray menus end.
  for (const Menu group : {Menu::file, Menu::view, Menu::window, Menu::application}) {
    // Nothing is added before the first entries, so the menu does not open with a separator.
    if (!menu->isEmpty()) menu->addSeparator();
    for (std::size_t i = 0; i < commands_.size(); ++i)
      if (commands_[i].menu == group && actions_[i]) menu->addAction(actions_[i]);
  }
  return menu;
}

}  // namespace trov
