/*
 * Pins the palette's colours to their hex values and checks which fonts are picked when type
 * families are present or absent. Two of the font tests give TypeFamilies a lookup that returns a
 * made-up list of families. The last one uses the shared instance and stops unless Inter and
 * Manrope are installed. The font tests start the Qt application first; the colour tests do
 * without it.
 */
#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>

#include "QtTestApp.hpp"
#include "TrovDesign/Palette.hpp"

using namespace trov;

TEST(Palette, TheFifteenColoursAreOpaqueSRGBFromTheirHexValues) {
  const std::pair<const QColor&, std::uint32_t> colours[] = {
      {Palette::ground(), 0xF7F5F0},    {Palette::surface(), 0xFFFFFF},
      {Palette::ink(), 0x1C2127},       {Palette::soft(), 0x5B6570},
      {Palette::moss(), 0x3E6B4F},      {Palette::mossTint(), 0xE6EFE8},
      {Palette::mossText(), 0x2F5540},  {Palette::straw(), 0xB9771E},
      {Palette::strawTint(), 0xF6EBD6}, {Palette::strawText(), 0x7A4E0F},
      {Palette::rust(), 0xB5452F},      {Palette::rustTint(), 0xF7E3DE},
      {Palette::rustText(), 0x8A3322},  {Palette::neutral(), 0xEEECE6},
      {Palette::lamp(), 0xE8B04B},
  };
  for (const auto& [colour, value] : colours) {
    // The top byte is the alpha: moss must read 0xFF3E6B4F, fully opaque.
    EXPECT_EQ(colour.rgba(), 0xFF000000u | value) << std::hex << value;
    EXPECT_EQ(colour.spec(), QColor::Rgb) << std::hex << value;
  }
  // Each is made once and shared.
  EXPECT_EQ(&Palette::moss(), &Palette::moss());
}

TEST(Palette, HexIgnoresTheTopByteAndHairlineIsInkAtAnOpacity) {
  EXPECT_EQ(Palette::hex(0xAB3E6B4F), Palette::hex(0x3E6B4F));
  EXPECT_EQ(Palette::hex(0x3E6B4F).alpha(), 255);

  EXPECT_EQ(Palette::hairline(0).alpha(), 0);
  EXPECT_EQ(Palette::hairline(0).rgb(), Palette::ink().rgb());
  EXPECT_EQ(Palette::hairline(1), Palette::ink());
  // An opacity of 0.2 is 0.2 * 255 = 51 in the alpha byte.
  EXPECT_EQ(Palette::hairline(0.2).alpha(), 51);
}

TEST(TypeFamilies, MissingFamiliesFallBackToTheSystemFonts) {
  test::qtApp();
  TypeFamilies none([] { return QStringList{"DejaVu Sans", "inter", "manrope", "IBM Plex Sans"}; });
  EXPECT_FALSE(none.hasInter());  // "inter" differs in case only
  EXPECT_FALSE(none.hasManrope());
  EXPECT_FALSE(none.hasPlex());

  // The expected families are asked of Qt, as they differ between machines.
  const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  struct Case {
    const char* what;
    QFont font;
    QString family;
    double size;
    QFont::Weight weight;
  };
  const Case cases[] = {
      {"heading(20, semibold)", none.heading(20, QFont::DemiBold), general.family(), 20,
       QFont::DemiBold},
      {"body(13, medium)", none.body(13, QFont::Medium), general.family(), 13, QFont::Medium},
      {"mono(11, regular)", none.mono(11, QFont::Normal), fixed.family(), 11, QFont::Normal},
      {"eyebrow()", none.eyebrow(), fixed.family(), 10.5, QFont::Medium},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.font.family(), c.family) << c.what;
    // Sizes are given in the design's units and stored in points, so the expectation goes through
    // typePoints as well.
    EXPECT_DOUBLE_EQ(c.font.pointSizeF(), typePoints(c.size)) << c.what;
    EXPECT_EQ(c.font.weight(), c.weight) << c.what;
  }
  EXPECT_EQ(none.mono(11, QFont::Normal).styleHint(), QFont::Monospace);
}

TEST(TypeFamilies, EachFamilyIsLookedUpOnceAndOnItsOwn) {
  test::qtApp();
  int lookups = 0;
  // Captured by reference: a later lookup would see what is appended below.
  QStringList installed{"Inter"};
  TypeFamilies families([&] {
    ++lookups;
    return installed;
  });

  EXPECT_EQ(families.body(13, QFont::Normal).family(), "Inter");
  EXPECT_EQ(families.body(12, QFont::DemiBold).family(), "Inter");
  EXPECT_EQ(lookups, 1);  // body never asks about Manrope

  EXPECT_NE(families.heading(18, QFont::ExtraBold).family(), "Manrope");
  // Asking for Manrope is the second lookup. Its miss is remembered too, so the count stays at 2
  // even after the family appears in the list.
  EXPECT_EQ(lookups, 2);
  installed.append("Manrope");  // installed while running: counts from the next start
  EXPECT_NE(families.heading(18, QFont::ExtraBold).family(), "Manrope");
  EXPECT_EQ(lookups, 2);
}

TEST(TypeFamilies, TheInstalledFamiliesDrawAtThePartsPixelSizes) {
  test::qtApp();
  TypeFamilies& shared = TypeFamilies::shared();
  ASSERT_TRUE(shared.hasInter()) << "fonts-inter is not installed";
  ASSERT_TRUE(shared.hasManrope()) << "fonts-manrope is not installed";

  const QFont body = Palette::body(13, QFont::DemiBold);
  // QFontInfo tells what Qt really loaded, while QFont only repeats what was asked for and would
  // hide a substitute.
  const QFontInfo bodyInfo(body);
  EXPECT_EQ(bodyInfo.family(), "Inter");
  EXPECT_EQ(bodyInfo.pixelSize(), 13);
  EXPECT_EQ(bodyInfo.weight(), QFont::DemiBold);
  const QFontInfo headingInfo(Palette::heading(20, QFont::Bold));
  EXPECT_EQ(headingInfo.family(), "Manrope");
  EXPECT_EQ(headingInfo.pixelSize(), 20);
}
