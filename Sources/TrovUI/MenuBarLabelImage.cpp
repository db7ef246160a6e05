/*
 * Paints the tray icon on a 24-unit square that is scaled to the pixel size asked for, so the rect
 * helpers work in units alone. draw() lays down mark, glyph and dot in that order; symbolic()
 * stacks copies of that image in two colours, and icon() collects the results at six sizes.
 */
#include "TrovUI/MenuBarLabelImage.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <algorithm>
#include <cmath>

#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/TrovMark.hpp"

namespace trov {

namespace {

using Glyph = MenuBarLabelModel::Glyph;

// The glyph's type size and weight beside the mark.
double glyphSize(Glyph glyph) {
  return glyph == Glyph::waiting ? 10 : 9;
}

QFont::Weight glyphWeight(Glyph glyph) {
  return glyph == Glyph::sending ? QFont::DemiBold : QFont::Normal;
}

}  // namespace

// Centred, the mark starts at (24 - 18) / 2 = 3; with a glyph it moves to the top left corner to
// make room.
QRectF MenuBarLabelImage::markRect(const MenuBarLabelModel::State& state) {
  const double at = state.glyph == Glyph::none ? (units - markSide) / 2 : 0;
  return {at, at, markSide, markSide};
}

QRectF MenuBarLabelImage::dotRect(const MenuBarLabelModel::State& state) {
  constexpr double dot = 6.5;
  const QRectF mark = markRect(state);
  return {mark.right() - dot, mark.top(), dot, dot};
}

// The glyph is centred on 18.5, so a side of 9 runs from 14 to 23 and a side of 10 from 13.5 to
// 23.5.
QRectF MenuBarLabelImage::glyphRect(const MenuBarLabelModel::State& state) {
  const double side = glyphSize(state.glyph);
  const double centre = units - 5.5;
  return {centre - side / 2, centre - side / 2, side, side};
}

QColor MenuBarLabelImage::dotColor() {
  return QColor::fromRgbF(0.82f, 0.29f, 0.16f);
}

QImage MenuBarLabelImage::draw(const MenuBarLabelModel::State& state, int pixels,
                               const QColor& label) {
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(pixels / units, pixels / units);

  const QRectF mark = markRect(state);
  if (state.mark == MenuBarLabelModel::Mark::house)
    Symbols::draw(painter, "house", mark, label);
  else
    TrovMark::draw(painter, mark, label, std::nullopt, markSide);

  if (state.glyph != Glyph::none) {
    const QRectF box = glyphRect(state);
    QPainterPath gap;
    gap.addEllipse(box.adjusted(-2, -2, 2, 2));
    // Clear wipes the pixels in an ellipse two units wider on each side than the glyph. The mode
    // has to go back to SourceOver, or the glyph would erase as well instead of being painted.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    painter.fillPath(gap, Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    Symbols::draw(painter, state.glyphSymbol(), box, label, glyphWeight(state.glyph));
  }

  if (state.mark == MenuBarLabelModel::Mark::withDot) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(dotColor());
    painter.drawEllipse(dotRect(state));
  }
  return image;
}

QColor MenuBarLabelImage::symbolicFill() {
  return QColor(0xEE, 0xEE, 0xEC);
}

QImage MenuBarLabelImage::symbolic(const MenuBarLabelModel::State& state, int pixels) {
  const QImage rim = draw(state, pixels, QColor(0x1C, 0x21, 0x27, 0xD8));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // The rim: the dark shapes spread by about a pixel in every direction.
  const double spread = std::max(1.0, pixels / 24.0);
  // Eight copies lie 45 degrees apart. At 16 pixels, 16 / 24 is under one, so the spread is 1; at
  // 48 it is 2.
  for (int step = 0; step < 8; ++step) {
    const double angle = step * 3.14159265358979 / 4;
    painter.drawImage(QPointF(spread * std::cos(angle), spread * std::sin(angle)), rim);
  }
  // The light shapes go on last, leaving the dark ones visible around their edges.
  painter.drawImage(0, 0, draw(state, pixels, symbolicFill()));
  return image;
}

QIcon MenuBarLabelImage::icon(const MenuBarLabelModel::State& state) {
  QIcon icon;
  for (const int pixels : {16, 22, 24, 32, 48, 64})
    icon.addPixmap(QPixmap::fromImage(symbolic(state, pixels)));
  return icon;
}

}  // namespace trov
