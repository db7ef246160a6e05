// Text keeps its palette colour wherever it sits: probed pixel by pixel in
// the drawn windows, inside the buttons that make rows and crumbs clickable
// (where Qt would otherwise draw it in the button's text colour, black).

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <cmath>
#include <map>

#include "QtTestApp.hpp"
#include "TrovApp/Views/ActivityWindowModel.hpp"
#include "TrovApp/Views/FolderBrowserModel.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/ActivityWindowView.hpp"
#include "TrovUI/FolderBrowserView.hpp"

using namespace trov;

namespace {

// Whether the label's text in the picture is drawn in `colour`: the ground
// is the label's commonest pixel, every pixel is a blend of the ground and
// the colour (none darker than both), and the inkiest covers at least half.
::testing::AssertionResult drawnIn(const QImage& picture, QWidget& root, QLabel* label,
                                   const QColor& colour) {
  if (!label) return ::testing::AssertionFailure() << "no such label";
  // The label's place in the root's coordinates, used directly as pixel positions, so the picture
  // must be of that same root at one pixel per unit.
  const QRect area(label->mapTo(&root, QPoint(0, 0)), label->size());
  std::map<QRgb, int> seen;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) ++seen[picture.pixel(x, y)];
  if (seen.empty()) return ::testing::AssertionFailure() << "the label has no room";
  const QColor ground(std::max_element(seen.begin(), seen.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                      })->first);
  const int c[3] = {colour.red(), colour.green(), colour.blue()};
  const int g[3] = {ground.red(), ground.green(), ground.blue()};
  // The channel in which colour and ground lie furthest apart measures the blend best: dividing by
  // a small difference would blow up rounding errors.
  int strongest = 0;
  for (int k = 1; k < 3; ++k)
    if (std::abs(c[k] - g[k]) > std::abs(c[strongest] - g[strongest])) strongest = k;
  double best = 0;
  for (const auto& [rgb, count] : seen) {
    const int p[3] = {qRed(rgb), qGreen(rgb), qBlue(rgb)};
    // The share of text colour in this pixel. With ground 240 and colour 40, a pixel of 140 gives
    // -100 / -200 = 0.5.
    const double a = double(p[strongest] - g[strongest]) / (c[strongest] - g[strongest]);
    for (int k = 0; k < 3; ++k) {
      // Clamped, so a pixel beyond the colour is held against the colour itself. In the example a
      // pixel of 10 gives 1.15, the blend stays at 40, and the gap of 30 exceeds the 24 allowed
      // for rounding: black text in place of a softer colour fails here.
      const double blend = g[k] + std::clamp(a, 0.0, 1.0) * (c[k] - g[k]);
      if (std::abs(p[k] - blend) > 24)
        return ::testing::AssertionFailure()
               << label->text().toStdString() << ": pixel " << QColor(rgb).name().toStdString()
               << " is no blend of " << ground.name().toStdString() << " and "
               << colour.name().toStdString();
    }
    best = std::max(best, a);
  }
  // A label showing nothing but ground passes every blend check with a share of 0, so this is what
  // catches text that was not drawn.
  if (best < 0.5)
    return ::testing::AssertionFailure()
           << label->text().toStdString() << ": too faint to read its colour";
  return ::testing::AssertionSuccess();
}

// `inside` is the object name of a widget to search within, needed where the same text may stand
// in several places, as a count can. Gives nullptr if the widget or a visible label is missing,
// which drawnIn reports as a failure.
QLabel* labelOf(QWidget& root, const QString& text, const QString& inside = {}) {
  QWidget* scope = inside.isEmpty() ? &root : root.findChild<QWidget*>(inside);
  if (!scope) return nullptr;
  for (auto* label : scope->findChildren<QLabel*>())
    if (label->text() == text && label->isVisible()) return label;
  return nullptr;
}

}  // namespace

TEST(TextColour, SidebarCountsAndTheAlertCountKeepTheirColours) {
  test::qtApp();
  // A fixed zone and moment keep the entries' dates independent of the machine's clock and
  // settings.
  const Calendar sydney("Australia/Sydney");
  const Date now = sydney.date(2026, 6, 10, 15, 0);
  ActivityWindowModel::Inputs in;
  // Three entries make the "3" looked for beside "Everything", and the one operation in the
  // problem state makes the "1" beside "Needs a look".
  for (const char* text : {"Put a", "Put b", "Put c"}) {
    ActivityEntry e;
    e.at = now;
    e.text = text;
    e.kind = "put";
    in.history.push_back(e);
  }
  SyncOp problem = SyncOp::make(SyncOp::Kind::upload, "Jobs/a.mov", 10, now);
  problem.state = SyncOp::State::problem;
  in.sync = SyncSummary({problem});
  in.connected = true;
  in.now = now;
  in.calendar = sydney;
  ActivityWindowView view(ActivityWindowModel::compute(in));
  view.resize(900, 640);
  view.show();
  QApplication::processEvents();
  const QImage picture = test::render(view);

  EXPECT_TRUE(drawnIn(picture, view, labelOf(view, "3", "Everything"), Palette::soft()));
  EXPECT_TRUE(drawnIn(picture, view, labelOf(view, "1", "Needs a look"), Palette::rust()));
  EXPECT_TRUE(drawnIn(picture, view, labelOf(view, "Everything", "Everything"), Palette::ink()));
}

TEST(TextColour, TheTrailSetsTheCurrentFolderApartAndFolderNamesAreInk) {
  test::qtApp();
  FolderBrowserModel::Browser browser;
  browser.trail = {{"Acme", Tone::soft}, {"Jobs", Tone::soft}, {"Shoot", Tone::ink}};
  browser.listing = FolderBrowserModel::Listing::rows;
  browser.rows = {{"Day 1"}, {"Day 2"}};
  browser.makeTitle = "New folder";
  // The same colours must hold in both styles of the browser, so each is built, drawn and probed
  // on its own.
  for (const bool prominent : {false, true}) {
    FolderBrowserView view(nullptr, browser, 160, prominent);
    view.setFixedWidth(440);
    view.show();
    QApplication::processEvents();
    const QImage picture = test::render(view);
    SCOPED_TRACE(prominent ? "prominent" : "plain");
    // Crumbs are numbered from zero: crumb1 is "Jobs", a parent in the soft tone, and crumb2 is
    // "Shoot", the current folder in ink.
    EXPECT_TRUE(drawnIn(picture, view, labelOf(view, "Jobs", "crumb1"), Palette::soft()));
    EXPECT_TRUE(drawnIn(picture, view, labelOf(view, "Shoot", "crumb2"), Palette::ink()));
    EXPECT_TRUE(drawnIn(picture, view, labelOf(view, "Day 2", "Day 2"), Palette::ink()));
  }
}
