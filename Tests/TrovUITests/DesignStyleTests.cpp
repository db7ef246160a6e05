// The application's style gives the widgets Qt draws itself the design
// system's colours and type, probed pixel by pixel, and leaves every view
// that draws itself exactly as it was.

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QFileDialog>
#include <QFontInfo>
#include <QMenu>
#include <QStyle>
#include <QStyleFactory>
#include <QTimeEdit>
#include <QVBoxLayout>
#include <memory>

#include "QtTestApp.hpp"
#include "Support/TempDir.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovDesign/DesignStyle.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/ActivityParts.hpp"

using namespace trov;

namespace {

// The design style as the application's, for one test; the style before it
// comes back afterwards.
class AppStyle {
 public:
  // Keeps the old style's name and not its pointer, because QApplication owns its style and
  // deletes it when another is set. Declare this before the widgets of a test, so that they are
  // destroyed while the style is still there.
  AppStyle() : before_(QApplication::style()->name()) { QApplication::setStyle(new DesignStyle); }
  ~AppStyle() { QApplication::setStyle(QStyleFactory::create(before_)); }
  // A copy would put the old style back a second time, and too early.
  AppStyle(const AppStyle&) = delete;
  AppStyle& operator=(const AppStyle&) = delete;

 private:
  QString before_;
};

// The darkest pixel in `area`: the core of a text's strokes.
QColor darkestIn(const QImage& image, const QRect& area) {
  // Smoothed edges mix the text's colour with the background and come out lighter, so the darkest
  // pixel is the nearest to the true colour. An empty area gives white.
  QColor darkest = Qt::white;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x)
      if (image.pixelColor(x, y).lightness() < darkest.lightness())
        darkest = image.pixelColor(x, y);
  return darkest;
}

// Drawn as on a screen, window background included.
QImage onScreen(QWidget& widget) {
  test::render(widget);
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // DrawWindowBackground paints the window's own ground; without it, places that no child covers
  // would stay transparent and could not be compared with the palette.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
  return image;
}

bool inDesignType(const QWidget& widget) {
  // QFontInfo tells which font Qt really found, not which was asked for, so the comparison also
  // holds where a family is replaced by another.
  const QFontInfo shown(widget.font());
  const QFontInfo body(Palette::body(13, QFont::Normal));
  return shown.family() == body.family() && shown.pixelSize() == body.pixelSize();
}

// Buttons, a chip, a card, a field, a switch and labels: every kind of
// control the views draw themselves.
std::unique_ptr<QWidget> controls() {
  // The board owns its layout and, through it, each control added, so letting go of the returned
  // pointer frees them all.
  auto board = std::make_unique<QWidget>();
  auto* column = new QVBoxLayout(board.get());
  column->addWidget(new TrovButton("Start", PrimaryPill{}));
  column->addWidget(new TrovButton("Cancel", SecondaryPill{}));
  column->addWidget(new Chip("Different", ChipTone::rust));
  column->addWidget(new Eyebrow("Lately"));
  column->addWidget(new TextLabel("Sending 2 files", Palette::body(13.5, QFont::Normal),
                                  Palette::ink(), Fit::end));
  auto* field = new TrovField;
  field->setText("https://trov.example.com");
  column->addWidget(field);
  column->addWidget(
      new Card(new TextLabel("In a card", Palette::body(13, QFont::Normal), Palette::soft())));
  column->addWidget(new SwitchToggle("Limit upload speed", Palette::body(13, QFont::Normal)));
  // A fixed size lets two boards, built under different styles, be compared image against image.
  board->resize(320, 360);
  return board;
}

}  // namespace

TEST(DesignStyle, MenusAreWhiteWithInkTextAndAMossHighlight) {
  test::qtApp();
  AppStyle style;
  QMenu menu;
  menu.addAction("Add Files or Folders…");
  QAction* active = menu.addAction("Ingest a Drive…");
  QAction* off = menu.addAction("Open the Log");
  off->setEnabled(false);
  // The menu counts as shown and is laid out, but no window appears. popup() then returns at once,
  // where exec() would wait for a choice.
  menu.setAttribute(Qt::WA_DontShowOnScreen);
  menu.popup(QPoint(0, 0));
  // Highlights the row without a mouse.
  menu.setActiveAction(active);
  QApplication::processEvents();
  EXPECT_TRUE(inDesignType(menu));
  const QImage picture = test::render(menu);

  const QRect resting = menu.actionGeometry(menu.actions().front());
  const QRect lit = menu.actionGeometry(active);
  // Three pixels in from the left is row background, clear of the text, so the surface colour is
  // read unmixed.
  const QPoint edge(resting.left() + 3, resting.center().y());
  EXPECT_TRUE(test::near(picture.pixelColor(edge), Palette::surface()))
      << picture.pixelColor(edge).name().toStdString();
  const QPoint litEdge(lit.left() + 4, lit.center().y());
  EXPECT_TRUE(test::near(picture.pixelColor(litEdge), Palette::moss(), 6))
      << picture.pixelColor(litEdge).name().toStdString();
  EXPECT_TRUE(test::near(darkestIn(picture, resting), Palette::ink(), 12))
      << darkestIn(picture, resting).name().toStdString();
  // Turned off, the text is faded ink, lighter than the resting text.
  EXPECT_GT(darkestIn(picture, menu.actionGeometry(off)).lightness(),
            darkestIn(picture, resting).lightness() + 60);
}

TEST(DesignStyle, TimeFieldsAreWhiteWithInkFiguresAndAMossSelection) {
  test::qtApp();
  AppStyle style;
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* edit = new QTimeEdit(QTime(8, 30));
  edit->setDisplayFormat("HH:mm");
  column->addWidget(edit);
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.show();
  edit->setFocus();
  // The selected minutes give the highlight to look for, while the hours stay as plain ink
  // figures.
  edit->setSelectedSection(QDateTimeEdit::MinuteSection);
  QApplication::processEvents();
  EXPECT_TRUE(inDesignType(*edit));
  const QImage picture = onScreen(window);

  // The picture is of the whole window, so the field's place is mapped into window coordinates
  // before its pixels are read.
  const QRect field(edit->mapTo(&window, QPoint(0, 0)), edit->size());
  int moss = 0, white = 0;
  for (int y = field.top() + 3; y <= field.bottom() - 3; ++y)
    for (int x = field.left() + 3; x <= field.right() - 3; ++x) {
      // Each match adds one. The loops stay three pixels inside the field, which keeps its border
      // out of both counts.
      moss += test::near(picture.pixelColor(x, y), Palette::moss(), 4);
      white += test::near(picture.pixelColor(x, y), Palette::surface(), 2);
    }
  EXPECT_GT(moss, 20) << "the picked minutes are not set apart in moss";
  // A quarter of the area is enough, as figures, selection and step buttons take up some of the
  // rest.
  EXPECT_GT(white, field.width() * field.height() / 4) << "the field is not white";
  // The 24 pixels cut off at the right are where Qt puts a time field's step buttons, whose arrows
  // could otherwise be the darkest pixels.
  EXPECT_TRUE(test::near(darkestIn(picture, field.adjusted(4, 4, -24, -4)), Palette::ink(), 12));
}

TEST(DesignStyle, TheFolderDialogTakesTheGroundAndMarksTheChoiceInMoss) {
  test::qtApp();
  AppStyle style;
  test::TempDir home;
  for (const char* name : {"Cards", "Jobs"})
    std::filesystem::create_directories(home.path() / name);
  QFileDialog dialog(nullptr, "Choose", QString::fromStdString(home.path().string()));
  // A native dialog is not drawn by Qt, so the style would not reach it and its views could not be
  // found below.
  dialog.setOption(QFileDialog::DontUseNativeDialog, true);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setAttribute(Qt::WA_DontShowOnScreen);
  dialog.resize(600, 400);
  dialog.show();
  // The dialog has both a list and a tree view but shows one at a time, so visibility decides
  // which to probe.
  QAbstractItemView* list = nullptr;  // the folders, in the mode the dialog shows
  for (const char* name : {"listView", "treeView"})
    if (auto* view = dialog.findChild<QAbstractItemView*>(name); view && view->isVisible())
      list = view;
  ASSERT_NE(list, nullptr);
  // Qt's file system model reads folders in the background, so the two rows arrive through the
  // event loop some time after show().
  while (list->model()->rowCount(list->rootIndex()) < 2)
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  const QModelIndex chosen = list->model()->index(0, 0, list->rootIndex());
  list->setCurrentIndex(chosen);
  QApplication::processEvents();
  EXPECT_TRUE(inDesignType(dialog));
  const QImage picture = onScreen(dialog);

  EXPECT_TRUE(test::near(picture.pixelColor(2, dialog.height() / 2), Palette::ground()))
      << picture.pixelColor(2, dialog.height() / 2).name().toStdString();
  const QRect row = list->visualRect(chosen);
  // visualRect() answers in the viewport's coordinates, while the picture is in the dialog's. The
  // point near the row's right end keeps clear of the folder's name.
  const QPoint inRow = list->viewport()->mapTo(&dialog, QPoint(row.right() - 2, row.center().y()));
  EXPECT_TRUE(test::near(picture.pixelColor(inRow), Palette::moss(), 6))
      << picture.pixelColor(inRow).name().toStdString();
}

TEST(DesignStyle, ControlsThatDrawThemselvesAreUnchangedAndAViewsOwnFontIsKept) {
  test::qtApp();
  // Built and drawn before AppStyle exists, so this picture shows the controls under the style
  // that was there before.
  const auto before = controls();
  const QImage plain = test::render(*before);
  QImage styled;
  {
    // The inner block destroys the styled widgets first and then brings the old style back; only
    // the picture outlives it.
    AppStyle style;
    const auto after = controls();
    styled = test::render(*after);
    // A font a view gives a time field itself is kept.
    QTimeEdit edit;
    edit.setFont(Palette::mono(16, QFont::Normal));
    // Runs the style's polishing without showing the field, which is the moment a style could
    // replace the font just set.
    edit.ensurePolished();
    EXPECT_EQ(QFontInfo(edit.font()).family(),
              QFontInfo(Palette::mono(16, QFont::Normal)).family());
  }
  // Sizes are compared first, so a control that changed its size is told apart from one that
  // changed its pixels. The pixel comparison then allows no tolerance.
  ASSERT_EQ(plain.size(), styled.size());
  EXPECT_TRUE(plain == styled) << "a control draws differently under the application's style";
}
