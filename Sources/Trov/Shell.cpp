/*
 * Keeps the tray icon, the panel, the two windows and the Settings sheet in step with the models.
 * A click or a closed window is reported to WindowsModel; its published state comes back through
 * follow(), which shows or hides what differs. Sheets take the same route from SettingsWindowModel
 * through showSheet(), which also depends on whether Settings is visible. The constructor builds
 * the windows before it subscribes, and the destructor cuts the callbacks before the windows go.
 */
#include "Shell.hpp"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>

#include "TrayBar.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovApp/Views/AppCommands.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Layers.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovUI/AboutView.hpp"
#include "TrovUI/CommandMenus.hpp"
#include "TrovUI/MenuBarLabelImage.hpp"
#include "TrovUI/ShellWindows.hpp"

namespace trov {

namespace {

using Maker = std::function<QWidget*(AppModel&, WindowsModel&)>;

// The view a maker gives, or an empty place of the size the view will have.
QWidget* contentOf(const Maker& maker, AppModel& model, WindowsModel& windows, QSize empty) {
  // An empty maker and one that returns nullptr end the same way, in a plain widget, so the
  // windows are given a real widget in either case.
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
  // Made first, because both menu bars and the tray menu below are taken from it.
  commands_ = std::make_unique<CommandMenus>(
      appCommands(appCommandPorts(model_), windows_, [this] { showAbout(); }));
  // Read once and used twice: it makes the panel a popup or an ordinary window, and decides
  // whether there is a tray icon at all.
  const bool trayAvailable = QSystemTrayIcon::isSystemTrayAvailable();

  const SceneSpec panelSpec = sceneSpec(Scene::menuBarPanel);
  panel_ = std::make_unique<PanelWindow>(
      contentOf(contents_.panel, model_, windows_, {panelSpec.width, 160}), trayAvailable);
  panel_->onClosed = [this] { windows_.closed(Scene::menuBarPanel); };

  // The Settings pane is 520 by 640; the Activity window opens at its own size.
  settings_ = std::make_unique<PlaceWindow>(
      Scene::settings, contentOf(contents_.settings, model_, windows_, {520, 640}));
  settings_->setMenu(commands_->menuBar(settings_.get()));
  // Runs from the window's show event, when the window already counts as visible; a sheet asked
  // for while Settings was hidden can therefore open here.
  settings_->onShown = [this] {
    settingsModel_.shown();
    if (hooks_.wire) hooks_.wire();
    showSheet();
  };
  settings_->onClosed = [this] { windows_.closed(Scene::settings); };
  activity_ = std::make_unique<PlaceWindow>(
      Scene::activity, contentOf(contents_.activity, model_, windows_, {0, 0}));
  activity_->setMenu(commands_->menuBar(activity_.get()));
  activity_->onClosed = [this] { windows_.closed(Scene::activity); };

  // Listening starts only now, since the callbacks dereference the panel and both windows.
  windows_.bringForward = [this](Scene scene) { bringForward(scene); };
  watching_.push_back(windows_.shown.subscribe([this](const auto& shown) { follow(shown); }));
  watching_.push_back(settingsModel_.sheet.subscribe([this](const auto&) { showSheet(); }));

  if (trayAvailable) {
    tray_ = new QSystemTrayIcon(this);
    tray_->setContextMenu(commands_->flatMenu(settings_.get()));
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
              // Other activations, such as the one for the context menu, do not toggle the panel.
              if (why != QSystemTrayIcon::Trigger) return;
              // The pointer is on the icon just clicked.
              trayClick_ = QCursor::pos();
              windows_.togglePanel();
            });
    watching_.push_back(label_.state.subscribe([this](const auto& state) { showLabel(state); }));
    // Draws the current state at once, so that the icon and tooltip are set before the tray icon
    // is shown.
    showLabel(label_.state.get());
    tray_->show();
    if (hooks_.wire) hooks_.wire();
  }
  // The model may have asked for a window before the shell existed.
  follow(windows_.shown.get());
}

Shell::~Shell() {
  // These callbacks capture this shell, while the windows model outlives it. They are cut before
  // any member is destroyed.
  windows_.bringForward = nullptr;
  watching_.clear();
}

void Shell::activate() {
  windows_.openPanel();
}

void Shell::showLabel(const MenuBarLabelModel::State& state) {
  // The drawn state is kept so that only a changed part is set again: a new tooltip alone leaves
  // the icon untouched. The first call finds nothing drawn and sets both.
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

QPoint Shell::panelAnchor() const {
  // Under the icon, when the tray says where it is.
  if (tray_ && tray_->geometry().isValid()) {
    const QRect icon = tray_->geometry();
    const QScreen* screen = QGuiApplication::screenAt(icon.center());
    // An icon centred in the upper half of its screen means a top bar. For an icon at y 0 to 23 on
    // a screen 1080 high, the centre 11 is above 539, so the anchor is y 24, just below the icon;
    // popupPosition() adds the gap.
    const bool topBar = !screen || icon.center().y() < screen->geometry().center().y();
    return {icon.center().x(), topBar ? icon.bottom() + 1 : icon.top()};
  }
  // Else under the bar that holds the tray, where the icon was clicked (the
  // pointer is on the bar then), or at the bar's end, where a tray sits.
  const QPoint pointer = QCursor::pos();
  // The last click is preferred to the present pointer, which may have moved away or have nothing
  // to do with the tray when the panel is opened by other means.
  const std::optional<QPoint> near = trayClick_ ? trayClick_ : std::optional(pointer);
  if (const auto bar = tray_ ? trayBar(near) : std::nullopt) {
    const QScreen* screen = QGuiApplication::screenAt(bar->center());
    const bool topBar = !screen || bar->center().y() < screen->geometry().center().y();
    // The panel is centred on x, so half its width is taken off at the bar's end. With the bar's
    // right edge at 1919 and a panel 400 wide, x is 1719 and the panel still ends at the bar's
    // end.
    const int x = near && bar->contains(*near) ? near->x() : bar->right() - panel_->width() / 2;
    return {x, topBar ? bar->bottom() + 1 : bar->top()};
  }
  return pointer;
}

void Shell::follow(const WindowsModel::Shown& shown) {
  // Compares with what is on screen, not with the previous state, so a repeated call changes
  // nothing.
  if (shown.panel && !panel_->isVisible()) {
    panel_->showNear(panelAnchor());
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
  // Comes after the loop because it reads whether Settings is visible: once Settings is hidden,
  // its sheet is taken off here.
  showSheet();
}

void Shell::bringForward(Scene scene) {
  QWidget& window = scene == Scene::menuBarPanel ? static_cast<QWidget&>(*panel_) : place(scene);
  // Only raises what is already on screen; showing a window is left to follow().
  if (!window.isVisible()) return;
  window.raise();
  window.activateWindow();
}

void Shell::showSheet() {
  std::optional<SettingsWindowModel::SheetAsk> ask = settingsModel_.sheet.get();
  if (!settings_->isVisible()) ask.reset();  // a sheet shows only over its window
  // Called from several places, often with nothing new. Stopping here keeps an open sheet, and
  // what was typed in it, from being rebuilt.
  if (ask == sheetShown_) return;
  settings_->takeSheet();
  // Recorded before the view is made, so an ask that has no view is not tried again on every call.
  sheetShown_ = ask;
  if (!ask) return;
  QWidget* view = contents_.sheet ? contents_.sheet(model_, *ask) : nullptr;
  if (!view) return;
  // The sheet's kind is captured by value, so a dismissal names the sheet that was open even if
  // the model asks for another by then.
  settings_->showSheet(view, SettingsWindowModel::dismissable(ask->sheet),
                       [this, sheet = ask->sheet] { settingsModel_.dismissed(sheet); });
}

void Shell::showAbout() {
  // The box deletes itself on closing, which clears this QPointer; the next call then builds a new
  // one.
  if (about_) {
    about_->raise();
    about_->activateWindow();
    return;
  }
  auto* box = new QWidget(nullptr, Qt::Dialog);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle("About Trov");
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  // Without a window manager the box has no frame but this edge.
  layout->addWidget(new Bordered(
      new AboutView(AppVersion::string(), AppVersion::copyright(), [box] { box->close(); })));
  auto* close = new QAction(box);
  close->setShortcuts({QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)});
  QObject::connect(close, &QAction::triggered, box, &QWidget::close);
  box->addAction(close);
  about_ = box;
  box->adjustSize();
  // Centring needs the final size, hence after adjustSize().
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    box->move(screen->availableGeometry().center() - QPoint(box->width() / 2, box->height() / 2));
  box->show();
  box->raise();
  box->activateWindow();
}

}  // namespace trov
