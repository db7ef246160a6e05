#include "TrovUI/MenuBarLabelImage.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "TrovUI/Symbols.hpp"
#include "TrovUI/TrovMark.hpp"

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

QRectF MenuBarLabelImage::markRect(const MenuBarLabelModel::State& state) {
  const double at = state.glyph == Glyph::none ? (units - markSide) / 2 : 0;
  return {at, at, markSide, markSide};
}

QRectF MenuBarLabelImage::dotRect(const MenuBarLabelModel::State& state) {
  constexpr double dot = 6.5;
  const QRectF mark = markRect(state);
  return {mark.right() - dot, mark.top(), dot, dot};
}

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

QIcon MenuBarLabelImage::icon(const MenuBarLabelModel::State& state, const QColor& label) {
  QIcon icon;
  for (const int pixels : {16, 22, 24, 32, 48, 64})
    icon.addPixmap(QPixmap::fromImage(draw(state, pixels, label)));
  return icon;
}

}  // namespace trov
