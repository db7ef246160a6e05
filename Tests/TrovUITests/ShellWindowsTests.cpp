// The shell's windows: a sheet drawn inside the Settings window, framed,
// with a shadow, over content softened out of reading and out of reach; the
// panel's popup placed under the tray's bar and as tall as what it holds.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QTest>
#include <QVBoxLayout>

#include "../TrovAppTests/App/ModelRig.hpp"
#include "QtTestApp.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovUI/MenuBarPanelView.hpp"
#include "TrovUI/ShellWindows.hpp"

using namespace trov;

namespace {

void turnEvents() {
  for (int i = 0; i < 4; ++i) {
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// The darkest pixel of a part of an image: the sum of its channels.
int darkest(const QImage& image, const QRect& area) {
  int least = 3 * 255;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      least = std::min(least, c.red() + c.green() + c.blue());
    }
  return least;
}

// Content like the Settings pane: a fixed size, a field, and lines of heavy
// ink text low down, below where a sheet comes.
struct PaneWithText {
  QWidget* pane = new QWidget;
  QLineEdit* field = new QLineEdit(pane);
  QLabel* text = new QLabel(QStringLiteral("Connection Speed Schedule Storage"), pane);

  PaneWithText() {
    pane->setFixedSize(520, 640);
    field->setGeometry(200, 360, 200, 24);
    text->setFont(Palette::heading(22, QFont::ExtraBold));
    QPalette colors = text->palette();
    colors.setColor(QPalette::WindowText, Palette::ink());
    text->setPalette(colors);
    text->setWordWrap(true);
    text->setGeometry(10, 420, 500, 200);
  }
};

}  // namespace

TEST(PlaceWindow, ASheetLiesInsideItsWindowUnderTheMenuFramedOverContentOutOfReach) {
  test::qtApp();
  PaneWithText content;
  PlaceWindow window(Scene::settings, content.pane);
  auto* bar = new QMenuBar;
  bar->addMenu(QStringLiteral("Trov"));
  window.setMenu(bar);
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.show();
  turnEvents();
  const QSize before = window.size();
  const QImage plain = test::render(window);
  const QRect textArea(content.text->mapTo(&window, QPoint()), content.text->size());
  ASSERT_LT(darkest(plain, textArea), 200);  // the text shows, in ink

  // A sheet wider than the pane (as the drop sheet is).
  auto* sheet = new QWidget;
  sheet->setFixedSize(540, 280);
  int dismissed = 0;
  window.showSheet(sheet, /*dismissable=*/true, [&] { ++dismissed; });
  turnEvents();
  EXPECT_EQ(window.sheet(), sheet);

  const QRect onWindow(sheet->mapTo(&window, QPoint()), sheet->size());
  EXPECT_TRUE(QRect(QPoint(), window.size()).contains(onWindow))
      << "the window grew to hold the sheet";
  EXPECT_GE(window.width(), 540);
  EXPECT_GE(onWindow.top(), bar->geometry().bottom()) << "the menu bar stays in sight";
  EXPECT_NEAR(onWindow.center().x(), window.width() / 2, 1);
  EXPECT_FALSE(content.pane->isEnabled());
  EXPECT_TRUE(window.isAncestorOf(sheet));

  const QImage covered = test::render(window);
  // The frame's hairline just outside the sheet, and its shadow below it,
  // are darker than the ground around them.
  const int ground = Palette::ground().red() + Palette::ground().green() + Palette::ground().blue();
  EXPECT_LT(darkest(covered, QRect(onWindow.left() + 40, onWindow.top() - 1, 100, 1)), ground - 20);
  EXPECT_LT(darkest(covered, QRect(onWindow.left() + 40, onWindow.bottom() + 6, 100, 4)),
            ground - 4);
  // The text beside the sheet no longer reads: softened, nothing near ink.
  const QRect besideSheet =
      textArea.intersected(QRect(0, onWindow.bottom() + 30, window.width(), window.height()));
  ASSERT_FALSE(besideSheet.isEmpty());
  EXPECT_GT(darkest(covered, besideSheet), 400);

  // A click beside the sheet reaches nothing under it.
  QTest::mouseClick(window.childAt(content.field->mapTo(&window, QPoint(5, 5))), Qt::LeftButton);
  EXPECT_FALSE(content.field->hasFocus());
  // Escape dismisses a dismissable sheet.
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_EQ(dismissed, 1);

  window.takeSheet();
  turnEvents();
  EXPECT_EQ(window.sheet(), nullptr);
  EXPECT_EQ(window.size(), before);
  EXPECT_TRUE(content.pane->isEnabled());

  // A sheet the person may not dismiss stays on Escape.
  auto* firm = new QWidget;
  firm->setFixedSize(300, 200);
  window.showSheet(firm, /*dismissable=*/false, [&] { ++dismissed; });
  turnEvents();
  EXPECT_EQ(window.size(), before) << "a sheet that fits needs no more room";
  QTest::keyClick(firm, Qt::Key_Escape);
  EXPECT_EQ(dismissed, 1);
  EXPECT_EQ(window.sheet(), firm);
}

TEST(PanelWindow, APopupOpensWithItsTopAtTheBarsEdgeCentredOnTheIconInsideTheScreen) {
  const QRect screen(0, 0, 1280, 800);
  const QSize panel(332, 400);
  // Under a bar along the top, centred on the click.
  EXPECT_EQ(PanelWindow::popupPosition({600, 28}, panel, screen), QPoint(434, 28));
  // At the screen's right end it stays on the screen.
  EXPECT_EQ(PanelWindow::popupPosition({1270, 28}, panel, screen), QPoint(948, 28));
  // Over a bar along the bottom.
  EXPECT_EQ(PanelWindow::popupPosition({600, 772}, panel, screen), QPoint(434, 372));
}

// The panel as the tray shows it, following the application's model. At
// every showing, and while it shows, it is as tall as a panel made afresh
// for the same state, its content against its top edge: also once what it
// holds has shrunk while it was hidden (a Disconnect) or while it showed.
TEST(PanelWindow, FitsWhatItHoldsAtEveryShowingAlsoOnceThatShrank) {
  test::qtApp();
  test::ModelRig rig;
  auto& model = rig.start();
  const auto turnModelAndEvents = [&] {
    for (int i = 0; i < 4; ++i) {
      rig.queue.runUntilIdle();
      QApplication::processEvents();
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  };
  const QPoint underTheBar(700, 28);
  WindowsModel windows;
  auto* place = new MenuBarPanelPlace(model, windows);
  PanelWindow panel(place, /*popup=*/true);
  panel.setAttribute(Qt::WA_DontShowOnScreen);
  const auto fitsAsANewOne = [&](const char* when) {
    SCOPED_TRACE(when);
    WindowsModel otherWindows;
    PanelWindow fresh(new MenuBarPanelPlace(model, otherWindows), /*popup=*/true);
    fresh.setAttribute(Qt::WA_DontShowOnScreen);
    fresh.showNear(underTheBar);
    turnModelAndEvents();
    EXPECT_EQ(panel.height(), fresh.height());
    EXPECT_EQ(place->view().mapTo(&panel, QPoint()).y(), 1) << "no room above the header";
    EXPECT_EQ(panel.height(), place->view().height() + 2) << "no room below the foot";
    fresh.hide();
  };
  const std::map<Permission, PermissionState> nagging = {
      {Permission::network, PermissionState::off}, {Permission::drives, PermissionState::off}};

  // Signed in, with two asks under "Needs a look": a tall panel.
  model.setConnected(true);
  rig.permissions->states.set(nagging);
  panel.showNear(underTheBar);
  turnModelAndEvents();
  const int tall = panel.height();
  fitsAsANewOne("signed in with asks");

  // Disconnected while hidden: the next showing fits the shorter panel.
  panel.hide();
  model.setConnected(false);
  turnModelAndEvents();
  panel.showNear(underTheBar);
  const int placedAt = panel.height();
  turnModelAndEvents();
  EXPECT_EQ(panel.height(), placedAt) << "sized before it was placed, not after it showed";
  EXPECT_LT(panel.height(), tall);
  fitsAsANewOne("signed out, shown again");

  // Signed in again while it shows: it grows, and shrinks when the asks go.
  model.setConnected(true);
  turnModelAndEvents();
  fitsAsANewOne("signed in again while shown");
  EXPECT_EQ(panel.height(), tall);
  rig.permissions->states.set({});
  turnModelAndEvents();
  EXPECT_LT(panel.height(), tall);
  fitsAsANewOne("the asks gone while shown");
}
