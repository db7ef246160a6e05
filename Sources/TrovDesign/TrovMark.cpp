/*
 * Draws the house mark as stroked outlines, for a widget and for a standalone image. Both end in
 * draw(), which gets the outlines from paths(), scaled from the grid to the target square, and
 * strokes them over an optional door fill. The nominal size is passed beside the square because it
 * alone decides whether the door appears.
 */
#include "TrovDesign/TrovMark.hpp"

#include <QPainter>
#include <cmath>

namespace trov {

TrovMark::TrovMark(QColor color, std::optional<QColor> door, double size, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), door_(std::move(door)), size_(size) {
  setFixedSize(sizeHint());
  setAttribute(Qt::WA_TranslucentBackground);
}

QSize TrovMark::sizeHint() const {
  // Rounded up so a fractional size still fits: 20.5 takes a 21-pixel side, and paintEvent()
  // centres the mark with 0.25 pixel to spare all round.
  const int side = static_cast<int>(std::ceil(size_));
  return {side, side};
}

TrovMark::Paths TrovMark::paths(QPointF origin, double unit) {
  const auto at = [&](double x, double y) { return origin + QPointF(x * unit, y * unit); };
  Paths paths;
  paths.roof.moveTo(at(5, 15.5));
  paths.roof.lineTo(at(16, 7));
  paths.roof.lineTo(at(27, 15.5));

  paths.walls.moveTo(at(8.5, 13.6));
  paths.walls.lineTo(at(8.5, 25.5));
  paths.walls.lineTo(at(23.5, 25.5));
  paths.walls.lineTo(at(23.5, 13.6));

  // Up the left jamb, over the top of the arch (through (16, 18)), down the
  // right jamb.
  paths.door.moveTo(at(13.5, 25.5));
  paths.door.lineTo(at(13.5, 20.5));
  const QPointF corner = at(13.5, 18);
  // The box covers 13.5 to 18.5 across and 18 to 23 down, so the sweep starts at (13.5, 20.5),
  // where the jamb ended, and runs clockwise to (18.5, 20.5).
  paths.door.arcTo(QRectF(corner, QSizeF(5 * unit, 5 * unit)), 180, -180);
  paths.door.lineTo(at(18.5, 25.5));
  return paths;
}

void TrovMark::draw(QPainter& painter, const QRectF& square, const QColor& color,
                    const std::optional<QColor>& door, double size) {
  const double unit = square.width() / 32.0;
  Paths outline = paths(square.topLeft(), unit);
  const bool withDoor = size >= doorThreshold;

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (withDoor && door) {
    outline.door.closeSubpath();
    painter.fillPath(outline.door, *door);
  }
  QPen pen(color, 2.4 * unit, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  pen.setMiterLimit(10);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(outline.roof);
  painter.drawPath(outline.walls);
  if (withDoor) painter.drawPath(outline.door);
  painter.restore();
}

void TrovMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF square((width() - size_) / 2, (height() - size_) / 2, size_, size_);
  draw(painter, square, color_, door_, size_);
}

QImage menuBarMarkImage(double devicePixelRatio) {
  constexpr double side = 18;
  const int pixels = static_cast<int>(std::lround(side * devicePixelRatio));
  QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  // Drawn in logical units: at a ratio of 2 the image has 36 pixels a side but the square stays
  // 18.
  TrovMark::draw(painter, QRectF(0, 0, side, side), Qt::black, std::nullopt, side);
  return image;
}

}  // namespace trov
