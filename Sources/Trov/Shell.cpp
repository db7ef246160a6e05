#include "Shell.hpp"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>

#include "ShellWindows.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovApp/Views/AppCommands.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovUI/CommandMenus.hpp"
#include "TrovUI/MenuBarLabelImage.hpp"

namespace trov {

namespace {

using Maker = std::function<QWidget*(AppModel&, WindowsModel&)>;

// The view a maker gives, or an empty place of the size the view will have.
QWidget* contentOf(const Maker& maker, AppModel& model, WindowsModel& windows, QSize empty) {
  QWidget* made = maker ? maker(model, windows) : nullptr;
  if (!made) {
    made = new QWidget;
    made->setMinimumSize(empty);
  }
  return made;
}

}  // namespace

Shell::Shell(AppModel& model, WindowsModel& windows, ShellContents contents, Hooks hooks)
    : model_(model),
      windows_(windows),
      contents_(std::move(contents)),
      hooks_(std::move(hooks)),
      label_(menuBarLabelPorts(model)),
      settingsModel_(settingsWindowPorts(model)) {
  commands_ = std::make_unique<CommandMenus>(
      appCommands(appCommandPorts(model_), windows_, [this] { showAbout(); }));
  const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();

  const SceneSpec panelSpec = sceneSpec(Scene::menuBarPanel);
  panel_ = std::make_unique<PanelWindow>(
      contentOf(contents_.panel, model_, windows_, {panelSpec.width, 160}), trayAvailable);
  panel_->onClosed = [this] { windows_.closed(Scene::menuBarPanel); };

  // The Settings pane is 520 by 640; the Activity window opens at its own size.
  settings_ = std::make_unique<PlaceWindow>(
      Scene::settings, contentOf(contents_.settings, model_, windows_, {520, 640}),
      commands_->menuBar(nullptr));
  settings_->onShown = [this] {
    settingsModel_.shown();
    if (hooks_.wire) hooks_.wire();
    showSheet();
  };
  settings_->onClosed = [this] { windows_.closed(Scene::settings); };
  activity_ = std::make_unique<PlaceWindow>(Scene::activity,
                                            contentOf(contents_.activity, model_, windows_, {0, 0}),
                                            commands_->menuBar(nullptr));
  activity_->onClosed = [this] { windows_.closed(Scene::activity); };

  windows_.bringForward = [this](Scene scene) { bringForward(scene); };
  watching_.push_back(windows_.shown.subscribe([this](const auto& shown) { follow(shown); }));
  watching_.push_back(settingsModel_.sheet.subscribe([this](const auto&) { showSheet(); }));

  if (trayAvailable) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(commands_->flatMenu(settings_.get()));
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
              if (why == QSystemTrayIcon::Trigger) windows_.togglePanel();
            });
    watching_.push_back(label_.state.subscribe([this](const auto& state) { showLabel(state); }));
    showLabel(label_.state.get());
    tray_->show();
    if (hooks_.wire) hooks_.wire();
  }
  // The model may have asked for a window before the shell existed.
  follow(windows_.shown.get());
}

Shell::~Shell() {
  windows_.bringForward = nullptr;
  watching_.clear();
}

void Shell::activate() {
  windows_.openPanel();
}

void Shell::showLabel(const MenuBarLabelModel::State& state) {
  if (!drawn_ || drawn_->mark != state.mark || drawn_->glyph != state.glyph) {
    tray_->setIcon(MenuBarLabelImage::icon(state));
  }
  if (!drawn_ || drawn_->toolTip() != state.toolTip())
    tray_->setToolTip(QString::fromStdString(state.toolTip()));
  drawn_ = state;
}

PlaceWindow& Shell::place(Scene scene) {
  return scene == Scene::settings ? *settings_ : *activity_;
}

void Shell::follow(const WindowsModel::Shown& shown) {
  if (shown.panel && !panel_->isVisible()) {
    QPoint anchor = QCursor::pos();
    if (tray_ && tray_->geometry().isValid()) {
      const QRect icon = tray_->geometry();
      const QScreen* screen = QGuiApplication::screenAt(icon.center());
      const bool topBar = !screen || icon.center().y() < screen->geometry().center().y();
      anchor = QPoint(icon.center().x(), topBar ? icon.bottom() : icon.top());
    }
    panel_->showNear(anchor);
  } else if (!shown.panel && panel_->isVisible()) {
    panel_->hide();
  }
  for (const Scene scene : {Scene::settings, Scene::activity}) {
    PlaceWindow& window = place(scene);
    const bool wanted = scene == Scene::settings ? shown.settings : shown.activity;
    if (wanted && !window.isVisible())
      window.show();
    else if (!wanted && window.isVisible())
      window.hide();
  }
  showSheet();
}

void Shell::bringForward(Scene scene) {
  QWidget& window = scene == Scene::menuBarPanel ? static_cast<QWidget&>(*panel_) : place(scene);
  if (!window.isVisible()) return;
  window.raise();
  window.activateWindow();
  // A sheet stays over its window.
  if (scene == Scene::settings && sheet_) sheet_->bringForward();
}

void Shell::showSheet() {
  std::optional<SettingsWindowModel::SheetAsk> ask = settingsModel_.sheet.get();
  if (!settings_->isVisible()) ask.reset();  // a sheet shows only over its window
  if (ask == sheetShown_) return;
  if (sheet_) {
    sheet_->takeAway();
    sheet_->deleteLater();
    sheet_ = nullptr;
  }
  sheetShown_ = ask;
  if (!ask) return;
  QWidget* view = contents_.sheet ? contents_.sheet(model_, *ask) : nullptr;
  if (!view) return;
  auto* dialog =
      new SheetDialog(view, SettingsWindowModel::dismissable(ask->sheet), settings_.get());
  dialog->onDismissed = [this, sheet = ask->sheet] { settingsModel_.dismissed(sheet); };
  sheet_ = dialog;
  dialog->open();
  dialog->bringForward();
}

void Shell::showAbout() {
  const QString version = QString::fromStdString(AppVersion::string());
  QString text = "Trov\nVersion " + version + " (" + version + ")";
  if (!AppVersion::copyright().empty())
    text += "\n" + QString::fromStdString(AppVersion::copyright());
  auto* box = new QMessageBox(QMessageBox::NoIcon, "About Trov", text, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->open();
}

}  // namespace trov
