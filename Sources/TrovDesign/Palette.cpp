/*
 * Turns a type role and size into a QFont, and a colour name into a shared QColor. The font
 * methods ask has() about their family, then send either that family or the system font through
 * sized(), where typePoints() converts the size for the primary screen. The colours need none of
 * this: each is a static behind its accessor, and hairline() and faded() hand out translucent
 * copies.
 */
#include "TrovDesign/Palette.hpp"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace trov {

QStringList TypeFamilies::installed() {
  return QFontDatabase::families();
}

TypeFamilies::TypeFamilies(FamilyList families) : families_(std::move(families)) {}

bool TypeFamilies::has(Check& check, const char* family) {
  // Threads may race to the first lookup: one runs it, the others wait, and all then read the
  // finished result. If the lookup throws, the flag stays unset and the next call tries again.
  std::call_once(check.once, [&] {
    check.installed = families_().contains(QString::fromUtf8(family), Qt::CaseSensitive);
  });
  return check.installed;
}

bool TypeFamilies::hasManrope() {
  return has(manrope_, "Manrope");
}
bool TypeFamilies::hasInter() {
  return has(inter_, "Inter");
}
bool TypeFamilies::hasPlex() {
  return has(plex_, "IBM Plex Mono");
}

namespace {

QFont sized(QFont font, double size, QFont::Weight weight) {
  font.setPointSizeF(typePoints(size));
  font.setWeight(weight);
  return font;
}

QFont family(const char* name, double size, QFont::Weight weight) {
  return sized(QFont(QString::fromUtf8(name)), size, weight);
}

}  // namespace

QFont TypeFamilies::heading(double size, QFont::Weight weight) {
  if (hasManrope()) return family("Manrope", size, weight);
  return sized(QFontDatabase::systemFont(QFontDatabase::GeneralFont), size, weight);
}

QFont TypeFamilies::body(double size, QFont::Weight weight) {
  if (hasInter()) return family("Inter", size, weight);
  return sized(QFontDatabase::systemFont(QFontDatabase::GeneralFont), size, weight);
}

QFont TypeFamilies::mono(double size, QFont::Weight weight) {
  if (hasPlex()) return family("IBM Plex Mono", size, weight);
  QFont font = sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), size, weight);
  font.setStyleHint(QFont::Monospace);
  return font;
}

QFont TypeFamilies::eyebrow() {
  return mono(10.5, QFont::Medium);
}

TypeFamilies& TypeFamilies::shared() {
  static TypeFamilies families;
  return families;
}

double typePoints(double size) {
  // Stands in while there is no GUI application or no primary screen.
  double dpi = 96.0;
  if (qGuiApp) {
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      dpi = screen->logicalDotsPerInchY();
  }
  // At 96 dpi a size of 16 gives 16 * 72 / 96 = 12 points; at 144 dpi it gives 8.
  return size * 72.0 / dpi;
}

QColor Palette::hex(std::uint32_t rgb) {
  return QColor::fromRgb((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

// Each colour is built on its first call, so no order of static initialisation matters, and
// callers may keep the reference.
#define TROV_PALETTE_COLOUR(name, value) \
  const QColor& Palette::name() {        \
    static const QColor color = value;   \
    return color;                        \
  }

TROV_PALETTE_COLOUR(ground, hex(0xF7F5F0))
TROV_PALETTE_COLOUR(surface, QColor(Qt::white))
TROV_PALETTE_COLOUR(ink, hex(0x1C2127))
TROV_PALETTE_COLOUR(soft, hex(0x5B6570))
TROV_PALETTE_COLOUR(moss, hex(0x3E6B4F))
TROV_PALETTE_COLOUR(mossTint, hex(0xE6EFE8))
TROV_PALETTE_COLOUR(mossText, hex(0x2F5540))
TROV_PALETTE_COLOUR(straw, hex(0xB9771E))
TROV_PALETTE_COLOUR(strawTint, hex(0xF6EBD6))
TROV_PALETTE_COLOUR(strawText, hex(0x7A4E0F))
TROV_PALETTE_COLOUR(rust, hex(0xB5452F))
TROV_PALETTE_COLOUR(rustTint, hex(0xF7E3DE))
TROV_PALETTE_COLOUR(rustText, hex(0x8A3322))
TROV_PALETTE_COLOUR(neutral, hex(0xEEECE6))
TROV_PALETTE_COLOUR(lamp, hex(0xE8B04B))

#undef TROV_PALETTE_COLOUR

QColor Palette::hairline(double opacity) {
  return faded(ink(), opacity);
}

QColor Palette::faded(const QColor& color, double opacity) {
  QColor result = color;
  // Multiplies the alpha already there, so fading twice compounds: 0.5 and then 0.4 leaves 0.2.
  result.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return result;
}

}  // namespace trov
