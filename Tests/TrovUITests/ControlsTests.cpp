/*
 * Builds the design controls one at a time, draws them to images without a screen, and checks
 * sizes, looks and single pixels against Palette. Each test calls test::qtApp() first, because Qt
 * widgets and fonts need an application object. Results that are plain values, such as those of
 * buttonLook and chipColors, are compared exactly, while drawn pixels go through near or an alpha
 * limit, since smoothed edges blend. Expected heights are worked out from the font's own metrics,
 * so the tests do not depend on how tall the installed font happens to be.
 */
#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QPainter>
#include <cmath>
#include <limits>

#include "QtTestApp.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovDesign/ViewParts.hpp"

using namespace trov;
using test::near;
using test::render;

namespace {

// The casts cut the fraction off, so 12.9 reads pixel 12. The point must lie inside the image, as
// QImage gives an invalid colour outside it.
QColor at(const QImage& image, double x, double y) {
  return image.pixelColor(static_cast<int>(x), static_cast<int>(y));
}

// A one-pixel border shows on a white fill as a visible, greyer pixel.
bool bordered(const QColor& edge) {
  // The alpha test is needed because a fully transparent pixel reads as black and would pass the
  // value test alone. White has value 255, so the limit of 245 asks for a visible step down.
  return edge.alpha() > 0 && edge.value() < 245;
}

}  // namespace

TEST(Buttons, EachStyleLooksAsItsStateSays) {
  test::qtApp();
  // An empty fill or border is an expectation too: a look that gains one where the row has none
  // fails the comparison.
  struct Case {
    const char* what;
    ButtonStyle style;
    bool pressed;
    QColor text;
    std::optional<QColor> fill;
    std::optional<QColor> border;
    int paddingV, paddingH;
    double size;
    QFont::Weight weight;
  };
  const QColor white(Qt::white);
  // A pressed primary or link fades its own colour, while a pressed secondary swaps its fill and
  // keeps text and border. A tint replaces both the ink text and the hairline border of a
  // secondary pill.
  const Case cases[] = {
      {"primary", PrimaryPill{}, false, white, Palette::moss(), {}, 9, 20, 13, QFont::DemiBold},
      {"primary pressed",
       PrimaryPill{},
       true,
       white,
       Palette::faded(Palette::moss(), 0.85),
       {},
       9,
       20,
       13,
       QFont::DemiBold},
      {"primary small",
       PrimaryPill{.small = true},
       false,
       white,
       Palette::moss(),
       {},
       4,
       10,
       12,
       QFont::DemiBold},
      {"secondary", SecondaryPill{}, false, Palette::ink(), Palette::surface(),
       Palette::hairline(0.2), 9, 20, 13, QFont::Medium},
      {"secondary pressed", SecondaryPill{}, true, Palette::ink(), Palette::neutral(),
       Palette::hairline(0.2), 9, 20, 13, QFont::Medium},
      {"secondary rust, small", SecondaryPill{.tint = Palette::rust(), .small = true}, false,
       Palette::rust(), Palette::surface(), Palette::faded(Palette::rust(), 0.5), 5, 12, 12,
       QFont::Medium},
      {"link", LinkStyle{}, false, Palette::moss(), {}, {}, 0, 0, 13, QFont::Medium},
      {"link pressed",
       LinkStyle{},
       true,
       Palette::faded(Palette::moss(), 0.7),
       {},
       {},
       0,
       0,
       13,
       QFont::Medium},
  };
  for (const auto& c : cases) {
    const ButtonLook look = buttonLook(c.style, c.pressed);
    EXPECT_EQ(look.text, c.text) << c.what;
    EXPECT_EQ(look.fill, c.fill) << c.what;
    EXPECT_EQ(look.border, c.border) << c.what;
    EXPECT_EQ(look.paddingV, c.paddingV) << c.what;
    EXPECT_EQ(look.paddingH, c.paddingH) << c.what;
    EXPECT_EQ(look.font, Palette::body(c.size, c.weight)) << c.what;
  }
}

TEST(Buttons, PressedAndDisabledPillsByPixel) {
  test::qtApp();
  TrovButton pill("Put it in the trov");
  const QFontMetricsF metrics(Palette::body(13, QFont::DemiBold));
  // The 18 is the vertical padding of 9, above and below. A font height of 15.3 would round up to
  // 16 and give 34.
  EXPECT_EQ(pill.sizeHint().height(), static_cast<int>(std::ceil(metrics.height())) + 18);
  // Inside the capsule, left of the label.
  const QPoint probe(12, pill.sizeHint().height() / 2);

  // The probe's x of 12 lies within the 20 pixels of side padding, so no letter can cover it, and
  // at half height the round end does not cut it off.
  EXPECT_TRUE(near(render(pill).pixelColor(probe), Palette::moss()));
  pill.setDown(true);
  EXPECT_TRUE(near(render(pill).pixelColor(probe), Palette::faded(Palette::moss(), 0.85)));
  // The press is lifted before the pill is disabled, so the next check sees the disabled opacity
  // alone and not two fades at once.
  pill.setDown(false);
  pill.setEnabled(false);
  EXPECT_TRUE(near(render(pill).pixelColor(probe),
                   Palette::faded(Palette::moss(), Palette::disabledOpacity)));

  TrovButton secondary("Settings", SecondaryPill{});
  secondary.setDown(true);
  // The first pill's probe still fits, since both styles have the same padding and text size.
  EXPECT_TRUE(near(render(secondary).pixelColor(probe), Palette::neutral()));
}

TEST(Chip, TonesPickTheirPairAndTheChipNeverShrinks) {
  test::qtApp();
  struct Case {
    ChipTone tone;
    QColor background, text;
  };
  const Case cases[] = {
      {ChipTone::moss, Palette::mossTint(), Palette::mossText()},
      {ChipTone::straw, Palette::strawTint(), Palette::strawText()},
      {ChipTone::rust, Palette::rustTint(), Palette::rustText()},
      {ChipTone::neutral, Palette::neutral(), Palette::soft()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chipColors(c.tone).background, c.background);
    EXPECT_EQ(chipColors(c.tone).text, c.text);
  }

  Chip plain("Change access");
  EXPECT_EQ(plain.tone(), ChipTone::neutral);
  Chip different("Different", ChipTone::rust);
  const QFontMetricsF metrics(Palette::body(12, QFont::Medium));
  // Beside the text the chip keeps 20 pixels across and 6 down, both added after rounding up so
  // that the text is not clipped by a fraction.
  EXPECT_EQ(different.sizeHint(),
            QSize(static_cast<int>(std::ceil(metrics.horizontalAdvance("Different"))) + 20,
                  static_cast<int>(std::ceil(metrics.height())) + 6));
  // With a Fixed policy a layout can give the chip no width but its size hint, so a tight row
  // cannot cut the label.
  EXPECT_EQ(different.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  const QImage image = render(different);
  EXPECT_TRUE(near(at(image, 6, image.height() / 2), Palette::rustTint()));
  EXPECT_EQ(at(image, 0, 0).alpha(), 0);  // round ends
}

TEST(Meter, ClampsTheFractionAndFillsItsShareOfTheWidth) {
  test::qtApp();
  // NaN needs its own row: it compares false with both bounds, so a plain clamp would let it
  // through into the width.
  const std::pair<double, double> clamps[] = {
      {-0.5, 0}, {0.25, 0.25}, {1.7, 1}, {std::numeric_limits<double>::quiet_NaN(), 0}};
  for (const auto& [given, kept] : clamps) EXPECT_EQ(Meter::clamped(given), kept) << given;

  Meter meter(0.25);
  EXPECT_EQ(meter.sizeHint().height(), 8);
  meter.resize(200, 8);
  // A quarter of 200 is 50, and the probes at 40 and 60 stand ten pixels to either side of that
  // edge.
  EXPECT_DOUBLE_EQ(meter.fillWidth(), 50);
  const QImage quarter = render(meter);
  EXPECT_TRUE(near(at(quarter, 40, 4), Palette::moss()));
  EXPECT_TRUE(near(at(quarter, 60, 4), Palette::neutral()));

  // The fractions out of range are drawn as well: -0.5 leaves even x = 4 unfilled, and 1.7 fills
  // up to x = 196 without passing the end.
  Meter empty(-0.5);
  empty.resize(200, 8);
  EXPECT_TRUE(near(at(render(empty), 4, 4), Palette::neutral()));
  Meter full(1.7);
  full.resize(200, 8);
  EXPECT_TRUE(near(at(render(full), 196, 4), Palette::moss()));
}

TEST(Meter, ANewFractionSlidesThereLinearlyOverFourTenthsOfASecond) {
  test::qtApp();
  Meter meter(0.2);
  meter.resize(200, 8);
  meter.setFraction(0.6);
  QVariantAnimation& slide = meter.animation();
  EXPECT_EQ(slide.duration(), 400);
  EXPECT_EQ(slide.easingCurve().type(), QEasingCurve::Linear);
  // fraction() gives the new target at once, while shownFraction() is what the slide moves.
  EXPECT_DOUBLE_EQ(meter.fraction(), 0.6);

  // Setting the animation's time by hand avoids waiting on a real clock. At 100 of 400 ms a
  // quarter of the way from 0.2 to 0.6 is done: 0.2 + 0.4 × 0.25 = 0.3.
  slide.setCurrentTime(100);
  EXPECT_NEAR(meter.shownFraction(), 0.3, 1e-9);
  slide.setCurrentTime(400);
  EXPECT_NEAR(meter.shownFraction(), 0.6, 1e-9);
  const QImage end = render(meter);
  // The fill now ends at 0.6 × 200 = 120, so 116 is inside it and 124 is past it.
  EXPECT_TRUE(near(at(end, 116, 4), Palette::moss()));
  EXPECT_TRUE(near(at(end, 124, 4), Palette::neutral()));
}

TEST(CardEyebrowField, DrawnAsTheirLooksSay) {
  test::qtApp();
  // An empty widget as content leaves the card's own surface to be seen at the centre.
  Card card(new QWidget);
  card.resize(120, 60);
  const QImage image = render(card);
  EXPECT_TRUE(near(at(image, 60, 30), Palette::surface()));
  EXPECT_EQ(at(image, 1, 1).alpha(), 0);  // radius 14
  EXPECT_TRUE(bordered(at(image, 60, 0)));

  Eyebrow lately("Lately");
  // The capitals are in the text itself, not just in the font's capitalisation, so text() returns
  // them.
  EXPECT_EQ(lately.text(), "LATELY");
  EXPECT_NEAR(lately.font().letterSpacing(), 1.6, 0.01);  // kept in fixed point
  EXPECT_EQ(lately.font().family(), Palette::eyebrow().family());
  EXPECT_EQ(lately.palette().color(QPalette::WindowText), Palette::soft());

  TrovField field;
  const QFontMetricsF metrics(Palette::body(14, QFont::Normal));
  EXPECT_EQ(field.sizeHint().height(), static_cast<int>(std::ceil(metrics.height())) + 16);
  field.resize(200, field.sizeHint().height());
  const QImage fieldImage = render(field);
  EXPECT_TRUE(near(at(fieldImage, 100, field.height() / 2), Palette::surface()));
  EXPECT_EQ(at(fieldImage, 0, 0).alpha(), 0);  // radius 10
  EXPECT_TRUE(bordered(at(fieldImage, 100, 0)));
}

TEST(TrovMark, DoorFilledOutlinedOrAbsentBySizeAndColour) {
  test::qtApp();
  // Grid points, in units of 32: the door's inside, its arch, the roof's top.
  const auto probe = [](TrovMark& mark, double size, double x, double y) {
    // Scales a grid point to pixels. At size 24 the point (16.3, 22.5) becomes (12.2, 16.9), which
    // at() reads as pixel (12, 16).
    return at(render(mark), x * size / 32, y * size / 32);
  };
  TrovMark standard;  // moss, lamp door, 24
  EXPECT_EQ(standard.size(), QSize(24, 24));
  // At 24 the door's inside is under two pixels wide: its edges blend.
  EXPECT_TRUE(near(probe(standard, 24, 16.3, 22.5), Palette::lamp(), 40));
  EXPECT_TRUE(near(probe(standard, 24, 16.3, 18.2), Palette::moss(), 40));
  EXPECT_TRUE(near(probe(standard, 24, 16.3, 7.5), Palette::moss(), 40));

  TrovMark outlined(Palette::moss(), std::nullopt, 24);
  // Without a door colour the inside stays almost clear, though the outline may bleed into it a
  // little, hence a limit of 40 instead of 0.
  EXPECT_LT(probe(outlined, 24, 16.3, 22.5).alpha(), 40);
  EXPECT_GT(probe(outlined, 24, 16.3, 18.2).alpha(), 150);

  TrovMark small(Palette::moss(), Palette::lamp(), 18);
  // A lamp colour was given, yet at 18 the place of the door is clear, inside and arch alike. Only
  // the roof probe finds ink.
  EXPECT_EQ(probe(small, 18, 16.3, 22.5).alpha(), 0);
  EXPECT_EQ(probe(small, 18, 16.3, 18.2).alpha(), 0);
  EXPECT_GT(probe(small, 18, 16.3, 7.5).alpha(), 150);

  const QImage menuBar = menuBarMarkImage(1.0);
  EXPECT_EQ(menuBar.size(), QSize(18, 18));
  // These are the small mark's arch and roof points again: 18.2 × 18 / 32 is 10.2 and 7.5 × 18 /
  // 32 is 4.2.
  EXPECT_EQ(menuBar.pixelColor(9, 10).alpha(), 0);  // no door below 20
  // QColor::rgb() sets the top byte to opaque, so the mask leaves just the colour, which must be
  // black.
  EXPECT_EQ(menuBar.pixelColor(9, 4).rgb() & 0xFFFFFF, 0u);
}

TEST(Symbols, EveryNameDrawsAndUnknownNamesDrawNothing) {
  test::qtApp();
  const auto names = Symbols::names();
  // Symbols are looked up by string, so a missing name would not stop the build.
  for (const char* used : {"house", "pause.fill", "arrow.up", "clock", "folder", "doc",
                           "magnifyingglass", "exclamationmark.circle", "checkmark"})
    EXPECT_TRUE(Symbols::has(used)) << used;
  for (const std::string& name : names) {
    const QImage image = Symbols::pixmap(name, 24, Palette::ink()).toImage();
    // Counts the pixels more than half opaque, so a symbol that is blank or only a faint smear
    // fails.
    int inked = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) inked += image.pixelColor(x, y).alpha() > 128;
    EXPECT_GT(inked, 12) << name;
  }
  QImage blank(24, 24, QImage::Format_ARGB32);
  // A new QImage holds uninitialised pixels; without this fill the final check for a clear pixel
  // would mean nothing.
  blank.fill(Qt::transparent);
  QPainter painter(&blank);
  EXPECT_FALSE(Symbols::draw(painter, "no.such.symbol", QRectF(0, 0, 24, 24), Palette::ink()));
  painter.end();
  EXPECT_EQ(blank.pixelColor(12, 12).alpha(), 0);
}

TEST(TextLabel, ANewTextIsKeptWholeAndCutAgainToItsRoom) {
  test::qtApp();
  // Made empty and filled later, as the sheets fill their lines.
  TextLabel label(QString(), QFont(), Qt::black, Fit::end);
  label.setText(QStringLiteral("214 files \u00B7 48.3 GB"));
  EXPECT_EQ(label.fullText(), QStringLiteral("214 files \u00B7 48.3 GB"));
  // The size hint must come from the new text, not from the empty one the label was made with, or
  // a layout would give it no room.
  EXPECT_GT(label.sizeHint().width(), QFontMetrics(label.font()).horizontalAdvance("214 files"));
  label.resize(QFontMetrics(label.font()).horizontalAdvance("214 f\u2026"), 20);
  // Qt holds back the resize event of a hidden widget until it is shown, so the narrow width
  // reaches the label here.
  label.show();
  EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
  EXPECT_EQ(label.toolTip(), label.fullText());
}

// A wrapping text held to two lines: one that fits stays whole; a longer one
// keeps as much as two lines hold and ends in an ellipsis, takes no more
// height than two lines, and keeps the whole text for the tooltip. A wider
// label shows more of it again.
TEST(TextLabel, ATextHeldToTwoLinesEndsInAnEllipsisWhereItIsCut) {
  test::qtApp();
  const QString longText = QStringLiteral(
      "Put 14 files in Clients/Example Films/Shoot day 1/Card A after the drive came back and the "
      "check of every file was done again");
  TextLabel label(QStringLiteral("Put notes.txt in Jobs"), QFont(), Qt::black);
  label.setMostLines(2);
  label.resize(200, 100);
  label.show();
  EXPECT_EQ(label.text(), label.fullText());
  EXPECT_TRUE(label.toolTip().isEmpty());
  // Taken while the short text is still set, because the height depends on the text: its height
  // plus one more line.
  const int twoLines = label.heightForWidth(200) + QFontMetrics(label.font()).lineSpacing();

  label.setText(longText);
  EXPECT_TRUE(label.text().endsWith(QChar(0x2026))) << label.text().toStdString();
  // Dropping the ellipsis and any space before it must leave an unchanged beginning of the
  // original.
  EXPECT_TRUE(longText.startsWith(label.text().chopped(1).trimmed()));
  EXPECT_LE(label.heightForWidth(200), twoLines);
  EXPECT_LE(label.sizeHint().height(), twoLines);
  EXPECT_EQ(label.toolTip(), longText);
  const auto shownAt200 = label.text().size();

  label.resize(320, 100);
  // More text can come back only if the cut is made afresh from the full text, not from the one
  // already shortened.
  EXPECT_GT(label.text().size(), shownAt200);
  label.resize(2000, 100);
  EXPECT_EQ(label.text(), longText);
  EXPECT_TRUE(label.toolTip().isEmpty());
}
