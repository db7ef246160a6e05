#include "TrovUI/CommandMenus.hpp"

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace trov {

CommandMenus::CommandMenus(std::vector<AppCommand> commands, QObject* parent)
    : QObject(parent), commands_(std::move(commands)) {
  for (const AppCommand& command : commands_) {
    auto* action = new QAction(QString::fromStdString(command.title), this);
    if (!command.shortcut.empty())
      action->setShortcut(QKeySequence(QString::fromStdString(command.shortcut)));
    action->setShortcutContext(Qt::ApplicationShortcut);
    connect(action, &QAction::triggered, this, [run = command.run] {
      if (run) run();
    });
    actions_.push_back(action);
  }
}

QAction* CommandMenus::action(const std::string& title) const {
  for (std::size_t i = 0; i < commands_.size(); ++i)
    if (commands_[i].title == title) return actions_[static_cast<int>(i)];
  return nullptr;
}

QMenuBar* CommandMenus::menuBar(QWidget* window) const {
  auto* bar = new QMenuBar(window);
  QMenu* menu = nullptr;
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    if (i == 0 || commands_[i].menu != commands_[i - 1].menu)
      menu = bar->addMenu(QString::fromStdString(menuTitle(commands_[i].menu)));
    menu->addAction(actions_[static_cast<int>(i)]);
  }
  return bar;
}

QMenu* CommandMenus::flatMenu(QWidget* parent) const {
  using Menu = AppCommand::Menu;
  auto* menu = new QMenu(parent);
  // The application's own group (About, Quit) goes last, as tray menus end.
  for (const Menu group : {Menu::file, Menu::view, Menu::window, Menu::application}) {
    if (!menu->isEmpty()) menu->addSeparator();
    for (std::size_t i = 0; i < commands_.size(); ++i)
      if (commands_[i].menu == group) menu->addAction(actions_[static_cast<int>(i)]);
  }
  return menu;
}

}  // namespace trov
