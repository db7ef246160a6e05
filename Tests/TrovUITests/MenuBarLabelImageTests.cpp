/*
 * Checks the drawn tray label and the menus built from the application's commands. The image tests
 * draw a state into a QImage and judge its pixels, either at one point or by counting the inked
 * ones inside a rectangle of the 24-unit square. The menu tests build a CommandMenus from a
 * command list, then inspect the actions it hands out and trigger them. Each test calls
 * test::qtApp() first, because Qt's widgets and actions need a running application object.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <cstdlib>

#include "QtTestApp.hpp"
#include "TrovApp/Views/AppCommands.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovUI/CommandMenus.hpp"
#include "TrovUI/MenuBarLabelImage.hpp"

using namespace trov;

namespace {

using State = MenuBarLabelModel::State;
using Mark = MenuBarLabelModel::Mark;
using Glyph = MenuBarLabelModel::Glyph;

// Pixels with some ink inside a rectangle of the 24-unit square.
int inked(const QImage& image, const QRectF& units) {
  // Pixels per unit: an image 48 pixels wide over 24 units gives 2.
  const double scale = image.width() / MenuBarLabelImage::units;
  const QRect box = QRectF(units.topLeft() * scale, units.size() * scale).toRect();
  int count = 0;
  // QRect's bottom() and right() are the last row and column inside the box, hence <=.
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) count += image.pixelColor(x, y).alpha() > 100;
  return count;
}

}  // namespace

TEST(MenuBarLabelImage, TheDotAndTheGlyphShowOnlyWhenTheStateHasThem) {
  test::qtApp();
  const QColor label(Qt::black);
  const State states[] = {{Mark::plain, Glyph::none, {}},
                          {Mark::withDot, Glyph::none, {}},
                          {Mark::plain, Glyph::sending, 0.4},
                          {Mark::withDot, Glyph::waiting, {}}};
  for (const State& state : states) {
    const QImage image = MenuBarLabelImage::draw(state, 48, label);
    ASSERT_EQ(image.size(), QSize(48, 48));
    // A 48-pixel image has two pixels per unit, hence the factor 2. The place is asked for states
    // without a dot too, so that its absence is checked at the same spot.
    const QPointF dot = MenuBarLabelImage::dotRect(state).center() * 2;
    const QColor atDot = image.pixelColor(dot.toPoint());
    if (state.mark == Mark::withDot)
      EXPECT_TRUE(test::near(atDot, MenuBarLabelImage::dotColor(), 2));
    else
      EXPECT_NE(atDot.rgb(), MenuBarLabelImage::dotColor().rgb());

    // Taken from a state that has a glyph, since the state under test may have none.
    const QRectF corner = MenuBarLabelImage::glyphRect({Mark::plain, Glyph::sending, 0.0});
    if (state.glyph == Glyph::none) {
      // The centred mark's wall reaches into the corner; a glyph adds ink there.
      const QImage withGlyph =
          MenuBarLabelImage::draw({state.mark, Glyph::sending, 0.4}, 48, label);
      // The margin asks for more than 20 extra pixels: with 30 inked ones in the plain image, the
      // one with a glyph needs at least 51.
      EXPECT_LT(inked(image, corner) + 20, inked(withGlyph, corner));
    } else
      EXPECT_GT(inked(image, MenuBarLabelImage::glyphRect(state)), 4);
  }
}

// The tray icon is one symbolic image: on a light panel its rim stands out
// dark, on a dark panel its body stands out light.
TEST(MenuBarLabelImage, TheSymbolicIconShowsOnLightAndDarkPanels) {
  test::qtApp();
  for (const State& state :
       {State{Mark::plain, Glyph::none, {}}, State{Mark::withDot, Glyph::sending, 0.4}}) {
    const QImage icon = MenuBarLabelImage::symbolic(state, 22);
    for (const QColor panel : {QColor(0xEE, 0xEC, 0xE6), QColor(0xFF, 0xFF, 0xFF),
                               QColor(0x1C, 0x21, 0x27), QColor(0x00, 0x00, 0x00)}) {
      QImage tile(22, 22, QImage::Format_ARGB32_Premultiplied);
      // The panel colour is opaque and the icon is painted over it, so pixels the icon leaves
      // transparent differ from the panel by nothing.
      tile.fill(panel);
      QPainter painter(&tile);
      painter.drawImage(0, 0, icon);
      painter.end();
      int standOut = 0;
      // Counts pixels at least 120 grey levels from the panel: on black they must reach 120, on
      // white they may be 135 at most.
      for (int y = 0; y < 22; ++y)
        for (int x = 0; x < 22; ++x)
          standOut += std::abs(qGray(tile.pixel(x, y)) - qGray(panel.rgb())) >= 120;
      EXPECT_GE(standOut, 20) << panel.name().toStdString();
    }
  }
}

TEST(MenuBarLabelImage, TheFallbackMarkIsTheHouseSymbol) {
  test::qtApp();
  const QImage mark = MenuBarLabelImage::draw({}, 24, Qt::black);
  const QImage house = MenuBarLabelImage::draw({Mark::house, Glyph::none, {}}, 24, Qt::black);
  EXPECT_NE(mark, house);
  EXPECT_GT(inked(house, MenuBarLabelImage::markRect({})), 20);
}

TEST(CommandMenus, ActionsCarryTheShortcutsAndRunTheirCommand) {
  test::qtApp();
  using Menu = AppCommand::Menu;
  // Declared before the menus, whose commands keep a reference to it. Each command has its own
  // copy of the word it adds.
  std::vector<std::string> ran;
  const auto record = [&](std::string what) { return [&ran, what] { ran.push_back(what); }; };
  CommandMenus menus({{Menu::application, "Quit Trov", "Ctrl+Q", record("quit")},
                      {Menu::view, "Open in Files", "Ctrl+Shift+F", record("finder")},
                      {Menu::window, "Activity", "Ctrl+0", record("activity")}});

  QAction* finder = menus.action("Open in Files");
  ASSERT_NE(finder, nullptr);
  EXPECT_EQ(finder->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));
  EXPECT_EQ(finder->shortcutContext(), Qt::ApplicationShortcut);
  EXPECT_EQ(menus.action("Activity")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_0));
  // Triggered in another order than listed, so the record shows which command each action ran.
  finder->trigger();
  menus.action("Quit Trov")->trigger();
  EXPECT_EQ(ran, (std::vector<std::string>{"finder", "quit"}));

  QWidget window;
  QMenuBar* bar = menus.menuBar(&window);
  QStringList titles;
  for (QAction* menu : bar->actions()) titles << menu->text();
  EXPECT_EQ(titles, (QStringList{"Trov", "View", "Window"}));
  // The tray's menu ends with the application's own group.
  std::unique_ptr<QMenu> tray(menus.flatMenu());
  // Quit is the first command in the list given above, yet the last entry here.
  EXPECT_EQ(tray->actions().back()->text(), "Quit Trov");
}

// Without a window manager the menus are the only way to Settings and to
// closing a window: Settings in the application's menu and the tray's,
// Close (Ctrl+W) in each window's File menu, closing that window.
TEST(CommandMenus, SettingsAndCloseStandWhereTheDesktopPutsThem) {
  test::qtApp();
  // The commands are built over this model, so it is declared before the menus and outlives them.
  WindowsModel windows;
  CommandMenus menus(appCommands(AppCommandPorts{}, windows, [] {}));
  // Leaves separators out, so the expected lists name entries only.
  const auto texts = [](const QList<QAction*>& actions) {
    QStringList out;
    for (QAction* action : actions)
      if (!action->isSeparator()) out << action->text();
    return out;
  };

  QWidget settings, activity;
  QMenuBar* settingsBar = menus.menuBar(&settings);
  menus.menuBar(&activity);
  const QList<QAction*> top = settingsBar->actions();
  ASSERT_GE(top.size(), 2);
  EXPECT_EQ(texts(top[0]->menu()->actions()),
            (QStringList{"About Trov", "Settings\u2026", "Quit Trov"}));
  const QStringList file = texts(top[1]->menu()->actions());
  EXPECT_EQ(top[1]->text(), "File");
  ASSERT_FALSE(file.isEmpty());
  EXPECT_EQ(file.back(), "Close");
  // Read from the unfiltered list: Close must be the very last action, with no separator after it.
  QAction* close = top[1]->menu()->actions().back();
  EXPECT_EQ(close->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));
  // Each window has a Close of its own on the same keys; with an application-wide context Qt would
  // find Ctrl+W ambiguous.
  EXPECT_EQ(close->shortcutContext(), Qt::WindowShortcut);
  EXPECT_TRUE(settings.actions().contains(close));  // works while the bar is hidden too

  std::unique_ptr<QMenu> tray(menus.flatMenu());
  EXPECT_TRUE(texts(tray->actions()).contains("Settings\u2026"));
  EXPECT_FALSE(texts(tray->actions()).contains("Close"));

  QAction* openSettings = menus.action("Settings\u2026");
  ASSERT_NE(openSettings, nullptr);
  EXPECT_EQ(openSettings->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
  // The panel is opened first, so that its being gone below is the command's doing.
  windows.openPanel();
  openSettings->trigger();
  EXPECT_TRUE(windows.shown->settings);
  EXPECT_FALSE(windows.shown->panel);

  // Both windows are shown first, so that only the one whose Close is triggered may change.
  settings.show();
  activity.show();
  close->trigger();
  EXPECT_FALSE(settings.isVisible());
  EXPECT_TRUE(activity.isVisible());
}
