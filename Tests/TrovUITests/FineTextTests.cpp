// Half-point type sizes keep their size: Qt loads fonts at whole pixels, so
// a label at 12.5 must measure and draw between the labels at 12 and 13.

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QLabel>
#include <optional>

#include "QtTestApp.hpp"
#include "TrovDesign/FineText.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/ViewParts.hpp"

using namespace trov;

namespace {

const QString sentence =
    QStringLiteral("The trov refused this file: someone else is changing it. Try again.");

// Where ink lies in a picture drawn on transparency: the first and last
// columns and rows holding a pixel of any opacity.
struct Inked {
  int left = -1, right = -1, top = -1, bottom = -1;
  int width() const { return right - left + 1; }
  int height() const { return bottom - top + 1; }
};

Inked inked(const QImage& picture) {
  Inked ink;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (qAlpha(picture.pixel(x, y)) > 60) {
        if (ink.left < 0 || x < ink.left) ink.left = x;
        ink.right = std::max(ink.right, x);
        if (ink.top < 0) ink.top = y;
        ink.bottom = y;
      }
  return ink;
}

Inked drawn(double size, Fit fit, int width = 0) {
  TextLabel label(sentence, Palette::body(size, QFont::Normal), Palette::ink(), fit);
  if (width > 0) {
    label.resize(width, label.heightForWidth(width));
  } else {
    label.adjustSize();
  }
  return inked(test::render(label));
}

}  // namespace

TEST(FineText, AHalfSizeMeasuresAndDrawsBetweenTheWholeSizesAroundIt) {
  test::qtApp();
  ASSERT_EQ(QFontInfo(Palette::body(12.5, QFont::Normal)).pixelSize(), 13)
      << "Qt here loads half sizes as they are; nothing to keep";
  ASSERT_TRUE(FineText::of(Palette::body(12.5, QFont::Normal)));
  EXPECT_FALSE(FineText::of(Palette::body(13, QFont::Normal)));

  const Inked small = drawn(12, Fit::end), half = drawn(12.5, Fit::end),
              large = drawn(13, Fit::end);
  ASSERT_GT(large.width() - small.width(), 12) << "the sentence is too short to tell";
  const double middle = (small.width() + large.width()) / 2.0;
  EXPECT_NEAR(half.width(), middle, (large.width() - small.width()) / 4.0)
      << small.width() << " " << half.width() << " " << large.width();

  const int wanted = FineText::of(Palette::body(12.5, QFont::Normal))->size(sentence, 0).width();
  EXPECT_NEAR(wanted, middle, (large.width() - small.width()) / 4.0);

  // Wrapped to the same width, the lines are as high as the size.
  const Inked wrapSmall = drawn(12, Fit::wrap, 180), wrapHalf = drawn(12.5, Fit::wrap, 180),
              wrapLarge = drawn(13, Fit::wrap, 180);
  EXPECT_LE(wrapHalf.height(), wrapLarge.height());
  EXPECT_GE(wrapHalf.height(), wrapSmall.height());
}

TEST(FineText, AWholeSizeIsDrawnByQtAsBeforeAndAHalfSizeKeepsColourAndPlace) {
  test::qtApp();
  // A whole size: the same pixels as a plain QLabel in the same font and colour.
  TextLabel whole("Sending 2 files", Palette::body(13, QFont::Normal), Palette::soft(), Fit::end);
  QLabel plain("Sending 2 files");
  plain.setFont(Palette::body(13, QFont::Normal));
  paintText(plain, Palette::soft());
  for (QLabel* label : {static_cast<QLabel*>(&whole), &plain}) label->resize(160, 24);
  EXPECT_TRUE(test::render(whole) == test::render(plain));

  // A half size at the right edge of a wider room, in its colour.
  TextLabel right("about 6 min", Palette::body(12.5, QFont::Normal), Palette::soft(), Fit::end);
  right.setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  right.resize(200, 30);
  const QImage picture = test::render(right);
  const Inked ink = inked(picture);
  EXPECT_GE(ink.right, 200 - 3);
  EXPECT_NEAR((ink.top + ink.bottom) / 2.0, 15, 3);
  QColor darkest = Qt::white;
  for (int y = ink.top; y <= ink.bottom; ++y)
    for (int x = ink.left; x <= ink.right; ++x)
      if (qAlpha(picture.pixel(x, y)) == 255 &&
          picture.pixelColor(x, y).lightness() < darkest.lightness())
        darkest = picture.pixelColor(x, y);
  EXPECT_TRUE(test::near(darkest, Palette::soft(), 10)) << darkest.name().toStdString();
}
