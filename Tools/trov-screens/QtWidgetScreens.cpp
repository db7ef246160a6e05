// The widgets Qt draws itself, in the application's style: the tray's menu
// and a context menu open, the Settings time fields, scroll bars, the folder
// dialog, a combo box's list and a tooltip.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QHelpEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeEdit>
#include <QToolTip>
#include <QVBoxLayout>
#include <filesystem>

#include "../../Tests/TrovAppTests/App/ModelRig.hpp"
#include "Screens.hpp"
#include "Support/TempDir.hpp"
#include "TrovApp/Views/AppCommands.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/CommandMenus.hpp"
#include "TrovUI/QtFolderChooser.hpp"
#include "TrovUI/SettingsView.hpp"

namespace trov::screens {

namespace {

void settle() {
  for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

// A window that pops up on its own (a menu, a list, a tip), drawn as it is
// shown, on the ground so its edge shows.
QImage popup(QWidget& shown) {
  settle();
  constexpr int margin = 16;
  constexpr double scale = 2;
  QImage image((shown.size() + QSize(2 * margin, 2 * margin)) * scale,
               QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Palette::ground());
  shown.render(&image, QPoint(margin, margin));
  return image;
}

// The part of a shown window that holds `part`, at twice the pixels.
QImage region(QWidget& window, QWidget& part, int margin) {
  settle();
  const QRect area = QRect(part.mapTo(&window, QPoint(0, 0)), part.size())
                         .adjusted(-margin, -margin, margin, margin);
  constexpr double scale = 2;
  QImage image(area.size() * scale, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Palette::ground());
  window.render(&image, QPoint(), QRegion(area));
  return image;
}

// A menu popped up with its `active` entry under the pointer; the menu is
// deleted once drawn.
QImage openMenu(QMenu* menu, int active) {
  menu->setAttribute(Qt::WA_DontShowOnScreen);
  menu->popup(QPoint(0, 0));
  menu->setActiveAction(menu->actions().value(active));
  QImage image = popup(*menu);
  menu->hide();
  delete menu;
  return image;
}

Registration trayMenu("qt-menu-tray", [] {
  test::ModelRig rig;
  AppModel& model = rig.start();
  WindowsModel windows;
  CommandMenus commands(appCommands(appCommandPorts(model), windows, [] {}));
  return openMenu(commands.flatMenu(), 1);
});

Registration contextMenu("qt-menu-context", [] {
  QLineEdit field(QStringLiteral("https://trov.examplefilms.com"));
  field.selectAll();
  return openMenu(field.createStandardContextMenu(), 3);
});

Registration timeFields("settings-time-fields", [] {
  test::ModelRig rig;
  AppModel& model = rig.start();
  model.changeSettings([](AppSettings& s) {
    s.officeHours.onlyOutside = true;
    s.officeHours.startMinute = 8 * 60 + 30;
    s.officeHours.endMinute = 18 * 60;
  });
  SettingsView view(model, [](FinderPanelModel::Answer answer) { answer({}, nullptr); });
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  rig.waitForCheck();
  rig.queue.runUntilIdle();
  settle();
  const auto fields = view.findChildren<QTimeEdit*>();
  if (fields.isEmpty()) return QImage();
  // The first field as it is while the person types in it: its hours picked.
  QTimeEdit* first = fields.front();
  first->setFocus();
  first->setSelectedSection(QDateTimeEdit::HourSection);
  QImage image = region(view, *first->parentWidget(), 8);
  view.hide();
  return image;
});

Registration scrollBars("qt-scroll-bars", [] {
  Board board("Scroll bars");
  board.row("in a scrolled column");
  auto* lines = column(6);
  for (int i = 1; i <= 30; ++i)
    lines->addWidget(new TextLabel(QStringLiteral("Line %1 of the column").arg(i),
                                   Palette::body(13, QFont::Normal), Palette::ink(), Fit::end));
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(holding(lines));
  scroll->setFixedSize(260, 180);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->verticalScrollBar()->setValue(200);
  board.add(scroll);
  board.row("across, turned off");
  auto* across = new QScrollBar(Qt::Horizontal);
  across->setRange(0, 100);
  across->setPageStep(40);
  across->setValue(30);
  across->setFixedWidth(260);
  board.add(across, QStringLiteral("enabled"));
  auto* off = new QScrollBar(Qt::Horizontal);
  off->setRange(0, 100);
  off->setPageStep(40);
  off->setFixedWidth(260);
  off->setEnabled(false);
  board.add(off, QStringLiteral("disabled"));
  return board.image();
});

// A few folders to choose from, made fresh for the picture.
struct Folders {
  test::TempDir home;
  Folders() {
    for (const char* name : {"Cards", "Jobs", "Office", "Old jobs", "Shoot day 1"})
      std::filesystem::create_directories(home.path() / name);
  }
};

// The folder dialog as the ingest sheet and Settings open it.
QFileDialog* folderDialog(const Folders& folders) {
  auto* dialog = new QFileDialog(nullptr, QStringLiteral("Choose where to put the copies"),
                                 QString::fromStdString(folders.home.path().string()));
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Choose"));
  dialog->setHistory({});  // the folders of earlier runs would show
  dialog->setAttribute(Qt::WA_DontShowOnScreen);
  fitChooser(*dialog);
  return dialog;
}

Registration dialog("qt-folder-dialog", [] {
  Folders folders;
  QFileDialog* chooser = folderDialog(folders);
  chooser->show();
  // The folder list is read in the background: wait until it shows.
  auto* list = chooser->findChild<QAbstractItemView*>(QStringLiteral("listView"));
  for (int i = 0; i < 200 && list && list->model()->rowCount(list->rootIndex()) < 5; ++i)
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  if (list) list->setCurrentIndex(list->model()->index(1, 0, list->rootIndex()));
  // At the size it opens at, not laid out to its smallest.
  settle();
  QImage image = drawn(*chooser);
  chooser->hide();
  delete chooser;
  return image;
});

Registration comboList("qt-combo-list", [] {
  Folders folders;
  QFileDialog* chooser = folderDialog(folders);
  chooser->show();
  settle();
  QImage image;
  if (auto* look = chooser->findChild<QComboBox*>(QStringLiteral("lookInCombo"))) {
    look->showPopup();
    settle();
    if (QWidget* list = look->view() ? look->view()->window() : nullptr) {
      image = popup(*list);
      look->hidePopup();
    }
  }
  chooser->hide();
  delete chooser;
  return image;
});

Registration tooltip("qt-tooltip", [] {
  QWidget anchor;
  anchor.setAttribute(Qt::WA_DontShowOnScreen);
  anchor.resize(200, 40);
  anchor.show();
  QToolTip::showText(QPoint(20, 20), QStringLiteral("Jobs › Archive of the long project names"),
                     &anchor);
  settle();
  QImage image;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (top->inherits("QTipLabel") && top->isVisible()) image = popup(*top);
  QToolTip::hideText();
  return image;
});

}  // namespace

}  // namespace trov::screens
