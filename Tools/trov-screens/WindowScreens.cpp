// The application's windows as the shell shows them: the Settings window
// with its menu bar and a sheet over it, the windows' menus open, and the
// About box.

#include <QApplication>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>

#include "Screens.hpp"
#include "TrovApp/Views/AppCommands.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovDesign/Layers.hpp"
#include "TrovUI/AboutView.hpp"
#include "TrovUI/CommandMenus.hpp"
#include "TrovUI/ConnectSheetView.hpp"
#include "TrovUI/DropSheetView.hpp"
#include "TrovUI/PermissionViews.hpp"
#include "TrovUI/SettingsView.hpp"
#include "TrovUI/ShellWindows.hpp"

namespace trov::screens {

namespace {

// Sets only the connection and the names; it fakes no whoami answer and chooses no folders or
// speed limit.
void signIn(AppModel& model) {
  model.setConnected(true);
  model.changeSettings([](AppSettings& s) {
    s.email = "sam@examplefilms.com";
    s.clientName = "Example Films";
    s.deviceName = "Sam's ThinkPad";
  });
}

// The Settings window with its menu bar, as the shell makes it.
struct SettingsPlace {
  // The order of these members matters. Initialising `commands` starts the rig and uses `windows`,
  // and `window` then needs rig.model. In reverse, the window is destroyed before the commands and
  // the model it uses.
  test::ModelRig rig;
  WindowsModel windows;
  CommandMenus commands;
  PlaceWindow window;

  explicit SettingsPlace(bool signedIn)
      : commands(appCommands(appCommandPorts(rig.start()), windows, [] {})),
        window(Scene::settings, new SettingsView(*rig.model, [](FinderPanelModel::Answer answer) {
                 answer({{.name = "Jobs"}, {.name = "Office"}}, nullptr);
               })) {
    if (signedIn) signIn(*rig.model);
    window.setMenu(commands.menuBar(&window));
    window.setAttribute(Qt::WA_DontShowOnScreen);
    window.show();
    rig.waitForCheck();
    settle(rig);
  }

  // The first settle() lets the sheet take in the model's state, activate() then applies the
  // layout at once, and the second settle() handles the events this causes. Drawing earlier could
  // catch the sheet half laid out.
  QImage withSheet(QWidget* sheet) {
    window.showSheet(sheet, true, [] {});
    settle(rig);
    window.layout()->activate();
    settle(rig);
    return picture();
  }
  // Uses drawn() because grab() would first resize the window to its size hint.
  QImage picture() { return drawn(window); }
};

PendingDrop dropped() {
  PendingDrop drop(Uuid::random(), {"/home/sam/Shoot/A001.mov", "/home/sam/Shoot/A002.mov"},
                   DropSource::dock(), std::nullopt, false, true);
  // Count and size are set by hand and do not follow from the two paths above: 214 files and 48.3
  // GB.
  drop.fileCount = 214;
  drop.totalBytes = 48'300'000'000;
  return drop;
}

Registration dropOver("settings-drop-sheet", [] {
  SettingsPlace place(true);
  DropSheetModel::Inputs in{.drop = dropped()};
  in.availableTags = std::vector<std::string>{"Rushes", "Grade", "Sound", "VFX", "Stills"};
  // The chosen tag is one of the five available, so the picture has both a picked tag and unpicked
  // ones.
  in.choices.chosenTags = {"Rushes"};
  FolderBrowserModel::Browser browser;
  browser.trail = {{"Example Films", Tone::ink}};
  browser.listing = FolderBrowserModel::Listing::rows;
  browser.rows = {{"Jobs"}, {"Office"}, {"Old jobs", "Archive", true}, {"Shared with clients"}};
  browser.makeTitle = "New folder";
  return place.withSheet(new DropSheetView(DropSheetModel::compute(in), browser));
});

Registration signInOver("settings-signin-sheet", [] {
  // Left signed out, the state in which this sheet is of use.
  SettingsPlace place(false);
  return place.withSheet(new ConnectSheetView(*place.rig.model));
});

Registration setupOver("settings-setup-sheet", [] {
  SettingsPlace place(true);
  // The window is already up at this point; the settling in withSheet() carries the new states
  // into the sheet and the window behind it.
  place.rig.permissions->states.set({{Permission::finder, PermissionState::on},
                                     {Permission::network, PermissionState::notAsked},
                                     {Permission::notifications, PermissionState::off},
                                     {Permission::login, PermissionState::notAsked},
                                     {Permission::drives, PermissionState::whenPlugged}});
  return place.withSheet(new SetupSheet(*place.rig.model));
});

// One of the window's menus open under its bar, drawn beside the window.
QImage windowMenu(int which) {
  SettingsPlace place(true);
  auto* bar = place.window.findChild<QMenuBar*>();
  // A null image cannot be saved, so main() reports a missing menu as a failed picture instead of
  // stopping the run.
  if (!bar || which >= bar->actions().size()) return QImage();
  QMenu* menu = bar->actions().at(which)->menu();
  menu->setAttribute(Qt::WA_DontShowOnScreen);
  menu->popup(QPoint(0, 0));
  QApplication::processEvents();
  const QImage window = place.picture();
  const QPoint at = bar->actionGeometry(bar->actions().at(which)).bottomLeft();
  QImage image = window.copy();
  QPainter painter(&image);
  // The menu is a top-level widget of its own, so drawing the window leaves it out and it is
  // painted on afterwards. The copy keeps the ratio of two pixels per unit, so `at` stays in
  // widget units: 28 down lands at pixel 56.
  menu->render(&painter, at);
  painter.end();
  menu->hide();
  return image;
}

Registration trovMenu("settings-menu-trov", [] { return windowMenu(0); });
Registration fileMenu("settings-menu-file", [] { return windowMenu(1); });

Registration about("about", [] {
  Bordered box(new AboutView("1.4.2", "Copyright \u00A9 2026 Example Films", [] {}));
  return grab(box);
});

}  // namespace

}  // namespace trov::screens
