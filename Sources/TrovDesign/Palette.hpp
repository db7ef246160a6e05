#pragma once

#include <QColor>
#include <QFont>
#include <QStringList>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace trov {

// Which of the three type families the windows name are installed. Each
// family is looked up once, on first need, with an exact, case-sensitive
// match against the family list, and never again: a family installed while
// the program runs counts from the next start.
class TypeFamilies {
 public:
  using FamilyList = std::function<QStringList()>;

  // The families the font database knows (needs a GUI application).
  static QStringList installed();

  explicit TypeFamilies(FamilyList families = installed);

  bool hasManrope();
  bool hasInter();
  bool hasPlex();

  // The fonts, each made fresh: the family at the size with the weight
  // applied when it is installed, else the system font (monospaced for mono).
  QFont heading(double size, QFont::Weight weight);
  QFont body(double size, QFont::Weight weight);
  QFont mono(double size, QFont::Weight weight);
  QFont eyebrow();

  // The one the windows use.
  static TypeFamilies& shared();

 private:
  struct Check {
    std::once_flag once;
    bool installed = false;
  };
  bool has(Check& check, const char* family);

  FamilyList families_;
  Check manrope_, inter_, plex_;
};

// Sizes in the windows are pixels at scale 1; this is the Qt point size that
// draws a font `size` pixels high on the screen's logical resolution.
double typePoints(double size);

// The one look of every window: fifteen colours, the hairline, and the four
// type roles. Views name these instead of writing colours or fonts.
struct Palette {
  // 0xRRGGBB as an opaque sRGB colour; the top byte is ignored.
  static QColor hex(std::uint32_t rgb);

  static const QColor& ground();     // #F7F5F0 panel, window and sheet background
  static const QColor& surface();    // white: cards, fields, the resting secondary pill
  static const QColor& ink();        // #1C2127 primary text, hairlines
  static const QColor& soft();       // #5B6570 secondary text, captions
  static const QColor& moss();       // #3E6B4F accent, all-well
  static const QColor& mossTint();   // #E6EFE8
  static const QColor& mossText();   // #2F5540
  static const QColor& straw();      // #B9771E waiting, attention
  static const QColor& strawTint();  // #F6EBD6
  static const QColor& strawText();  // #7A4E0F warning text
  static const QColor& rust();       // #B5452F problems
  static const QColor& rustTint();   // #F7E3DE
  static const QColor& rustText();   // #8A3322 error text
  static const QColor& neutral();    // #EEECE6 neutral chip, meter track, pressed pill
  static const QColor& lamp();       // #E8B04B the mark's door

  // Ink at an opacity, for one-pixel borders.
  static QColor hairline(double opacity);
  // A colour at an opacity (applied where the colour is used).
  static QColor faded(const QColor& color, double opacity);

  static QFont heading(double size, QFont::Weight weight) {
    return TypeFamilies::shared().heading(size, weight);
  }
  static QFont body(double size, QFont::Weight weight) {
    return TypeFamilies::shared().body(size, weight);
  }
  static QFont mono(double size, QFont::Weight weight) {
    return TypeFamilies::shared().mono(size, weight);
  }
  static QFont eyebrow() { return TypeFamilies::shared().eyebrow(); }

  // How every control looks while it cannot be used.
  static constexpr double disabledOpacity = 0.4;
};

}  // namespace trov
