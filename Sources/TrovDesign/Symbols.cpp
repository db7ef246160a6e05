/*
 * Draws small line icons by name from paths held in code, so they stay sharp at any size. table()
 * maps a name to a maker, which builds a Shape on the unit square for a given line width;
 * Symbols::draw() looks the maker up, scales the Shape into a box, fills its areas and strokes its
 * outlines. pixmap() and SymbolView both go through draw(), one into a transparent image and the
 * other onto a widget. The line width is picked from the font weight once in draw() and serves
 * both the maker and the pen, so dots and cut-outs thicken along with the strokes.
 */
#include "TrovDesign/Symbols.hpp"

#include <QPainter>
#include <QPainterPathStroker>
#include <QTransform>
#include <cmath>
#include <functional>
#include <map>

#include "TrovDesign/Palette.hpp"

namespace trov {

namespace {

// A symbol on a unit square: outlines stroked with round ends, and areas
// filled (knock-outs already cut from them).
struct Shape {
  // Either path may be left empty; draw() skips an empty one.
  QPainterPath stroke;
  QPainterPath fill;
};

// Line width on the unit square, by weight.
double lineWidth(QFont::Weight weight) {
  // Tested from the heaviest down, so a weight between two steps takes the lower step's width, and
  // everything below Medium shares the last one. In a 24-pixel box DemiBold gives 0.11 * 24 = 2.64
  // pixels.
  if (weight >= QFont::Bold) return 0.125;
  if (weight >= QFont::DemiBold) return 0.11;
  if (weight >= QFont::Medium) return 0.095;
  return 0.085;
}

// An open polyline through the points. It needs at least one, as the first is read without a
// check.
QPainterPath line(std::initializer_list<QPointF> points) {
  QPainterPath path;
  auto it = points.begin();
  path.moveTo(*it);
  for (++it; it != points.end(); ++it) path.lineTo(*it);
  return path;
}

QPainterPath circle(QPointF centre, double radius) {
  QPainterPath path;
  path.addEllipse(centre, radius, radius);
  return path;
}

QPainterPath rounded(const QRectF& rect, double radius) {
  QPainterPath path;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

// The area a round-ended stroke of this width would cover, as a path of its own. Filled symbols
// subtract it to cut a mark out, which a bare line, having no area, could not do.
QPainterPath outlineOf(const QPainterPath& path, double width) {
  QPainterPathStroker stroker;
  stroker.setWidth(width);
  stroker.setCapStyle(Qt::RoundCap);
  stroker.setJoinStyle(Qt::RoundJoin);
  return stroker.createStroke(path);
}

// Turns about the centre of the unit square. The transform's last step acts on a point first: the
// centre moves to the origin, the turn happens, and the centre moves back. With y pointing down,
// positive degrees go clockwise, so 90 takes the up arrow's tip from (0.5, 0.12) to (0.88, 0.5).
QPainterPath turned(const QPainterPath& path, double degrees) {
  QTransform turn;
  turn.translate(0.5, 0.5);
  turn.rotate(degrees);
  turn.translate(-0.5, -0.5);
  return turn.map(path);
}

QPainterPath arrowUp() {
  QPainterPath path = line({{0.5, 0.9}, {0.5, 0.12}});
  path.addPath(line({{0.18, 0.44}, {0.5, 0.12}, {0.82, 0.44}}));
  return path;
}

QPainterPath xmark(double from, double to) {
  QPainterPath path = line({{from, from}, {to, to}});
  path.addPath(line({{to, from}, {from, to}}));
  return path;
}

using Maker = std::function<Shape(double width)>;

// Built once, on the first call. The transparent comparator lets a string_view be looked up
// without making a std::string, and the map's order is the order names() returns.
const std::map<std::string, Maker, std::less<>>& table() {
  static const std::map<std::string, Maker, std::less<>> symbols = {
      {"arrow.down",
       [](double) {
         return Shape{turned(arrowUp(), 180), {}};
       }},
      {"arrow.right",
       [](double) {
         return Shape{turned(arrowUp(), 90), {}};
       }},
      {"arrow.up",
       [](double) {
         return Shape{arrowUp(), {}};
       }},
      {"bell",
       [](double) {
         QPainterPath bell;
         bell.moveTo(0.18, 0.74);
         bell.quadTo(0.27, 0.62, 0.27, 0.46);
         bell.cubicTo(0.27, 0.26, 0.38, 0.14, 0.5, 0.14);
         bell.cubicTo(0.62, 0.14, 0.73, 0.26, 0.73, 0.46);
         bell.quadTo(0.73, 0.62, 0.82, 0.74);
         // Draws the bell's bottom edge, from (0.82, 0.74) back to (0.18, 0.74).
         bell.closeSubpath();
         QPainterPath clapper;
         clapper.moveTo(0.41, 0.86);
         clapper.quadTo(0.5, 0.96, 0.59, 0.86);
         bell.addPath(clapper);
         return Shape{bell, {}};
       }},
      {"checkmark",
       [](double) {
         return Shape{line({{0.14, 0.52}, {0.4, 0.8}, {0.88, 0.2}}), {}};
       }},
      {"checkmark.square.fill",
       [](double width) {
         const QPainterPath tick = line({{0.27, 0.52}, {0.44, 0.7}, {0.75, 0.31}});
         // The tick is a hole, not a second colour, so whatever lies behind the symbol shows
         // through it.
         return Shape{{},
                      rounded({0.06, 0.06, 0.88, 0.88}, 0.18).subtracted(outlineOf(tick, width))};
       }},
      {"chevron.right",
       [](double) {
         return Shape{line({{0.36, 0.14}, {0.7, 0.5}, {0.36, 0.86}}), {}};
       }},
      {"clock",
       [](double) {
         QPainterPath path = circle({0.5, 0.5}, 0.42);
         path.addPath(line({{0.5, 0.25}, {0.5, 0.5}, {0.68, 0.62}}));
         return Shape{path, {}};
       }},
      {"doc",
       [](double) {
         QPainterPath path =
             line({{0.2, 0.06}, {0.6, 0.06}, {0.82, 0.28}, {0.82, 0.94}, {0.2, 0.94}});
         path.closeSubpath();
         path.addPath(line({{0.6, 0.06}, {0.6, 0.28}, {0.82, 0.28}}));
         return Shape{path, {}};
       }},
      {"exclamationmark.circle",
       [](double width) {
         QPainterPath path = circle({0.5, 0.5}, 0.42);
         path.addPath(line({{0.5, 0.27}, {0.5, 0.55}}));
         // The dot's radius follows the line width: at 0.085 it is 0.0595, which makes the dot
         // 0.119 across, a little wider than the bar above it.
         return Shape{path, circle({0.5, 0.72}, width * 0.7)};
       }},
      {"externaldrive",
       [](double width) {
         QPainterPath path = rounded({0.06, 0.28, 0.88, 0.46}, 0.1);
         path.addPath(line({{0.06, 0.52}, {0.94, 0.52}}));
         // Centred in the lower part of the case, halfway between the divider at 0.52 and the
         // bottom edge at 0.74.
         return Shape{path, circle({0.76, 0.63}, width * 0.6)};
       }},
      {"folder",
       [](double) {
         QPainterPath path = line(
             {{0.06, 0.84}, {0.06, 0.18}, {0.38, 0.18}, {0.47, 0.29}, {0.94, 0.29}, {0.94, 0.84}});
         path.closeSubpath();
         path.addPath(line({{0.06, 0.4}, {0.94, 0.4}}));
         return Shape{path, {}};
       }},
      {"house",
       [](double) {
         QPainterPath path = line({{0.08, 0.5}, {0.5, 0.12}, {0.92, 0.5}});
         // The walls start where the roof passes over them: at x = 0.2 its slope is at about y =
         // 0.39.
         path.addPath(line({{0.2, 0.4}, {0.2, 0.88}, {0.8, 0.88}, {0.8, 0.4}}));
         path.addPath(line({{0.42, 0.88}, {0.42, 0.64}, {0.58, 0.64}, {0.58, 0.88}}));
         return Shape{path, {}};
       }},
      {"link",
       [](double) {
         QPainterPath path = rounded({0.04, 0.38, 0.5, 0.24}, 0.12);
         path.addPath(rounded({0.46, 0.38, 0.5, 0.24}, 0.12));
         // The two links are laid out level, overlapping from x = 0.46 to 0.54, and then tilted
         // together so that they rise to the right.
         return Shape{turned(path, -45), {}};
       }},
      {"magnifyingglass",
       [](double) {
         QPainterPath path = circle({0.42, 0.42}, 0.3);
         // The handle begins just past the lens, whose edge on the diagonal is at about 0.63.
         path.addPath(line({{0.64, 0.64}, {0.9, 0.9}}));
         return Shape{path, {}};
       }},
      {"number",
       [](double) {
         QPainterPath path = line({{0.4, 0.12}, {0.32, 0.88}});
         path.addPath(line({{0.7, 0.12}, {0.62, 0.88}}));
         path.addPath(line({{0.14, 0.36}, {0.88, 0.36}}));
         path.addPath(line({{0.12, 0.64}, {0.86, 0.64}}));
         return Shape{path, {}};
       }},
      {"pause.fill",
       [](double) {
         QPainterPath bars = rounded({0.2, 0.12, 0.2, 0.76}, 0.06);
         bars.addPath(rounded({0.6, 0.12, 0.2, 0.76}, 0.06));
         return Shape{{}, bars};
       }},
      {"power",
       [](double) {
         const QRectF ring(0.14, 0.18, 0.72, 0.72);
         QPainterPath path;
         path.arcMoveTo(ring, 120);
         // Qt measures arc angles counter-clockwise from three o'clock. Starting at 120 and
         // sweeping 300 ends at 60, which leaves a 60-degree gap at the top for the upright bar.
         path.arcTo(ring, 120, 300);
         path.addPath(line({{0.5, 0.1}, {0.5, 0.5}}));
         return Shape{path, {}};
       }},
      {"sidebar.left",
       [](double) {
         QPainterPath path = rounded({0.06, 0.16, 0.88, 0.68}, 0.12);
         path.addPath(line({{0.38, 0.16}, {0.38, 0.84}}));
         return Shape{path, {}};
       }},
      {"square",
       [](double) {
         return Shape{rounded({0.1, 0.1, 0.8, 0.8}, 0.16), {}};
       }},
      {"trash",
       [](double) {
         QPainterPath path = line({{0.12, 0.22}, {0.88, 0.22}});
         path.addPath(line({{0.37, 0.22}, {0.4, 0.1}, {0.6, 0.1}, {0.63, 0.22}}));
         path.addPath(line({{0.2, 0.22}, {0.26, 0.92}, {0.74, 0.92}, {0.8, 0.22}}));
         return Shape{path, {}};
       }},
      {"wifi",
       [](double width) {
         QPainterPath path;
         for (double radius : {0.22, 0.42, 0.62}) {
           const QRectF ring(0.5 - radius, 0.84 - radius, 2 * radius, 2 * radius);
           // Moves to the arc's start without drawing; otherwise a line would join each arc to the
           // one before. Each arc runs from 135 to 45 degrees, the top quarter of its ring, so
           // even the largest stays inside the unit square though its ring does not.
           path.arcMoveTo(ring, 135);
           path.arcTo(ring, 135, -90);
         }
         return Shape{path, circle({0.5, 0.84}, width * 0.8)};
       }},
      {"xmark",
       [](double) {
         return Shape{xmark(0.2, 0.8), {}};
       }},
      {"xmark.circle.fill",
       [](double width) {
         return Shape{{}, circle({0.5, 0.5}, 0.46).subtracted(outlineOf(xmark(0.34, 0.66), width))};
       }},
  };
  return symbols;
}

}  // namespace

namespace Symbols {

std::vector<std::string> names() {
  std::vector<std::string> all;
  for (const auto& [name, maker] : table()) all.push_back(name);
  return all;
}

bool has(std::string_view name) {
  return table().find(name) != table().end();
}

bool draw(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color,
          QFont::Weight weight) {
  const auto found = table().find(name);
  // An unknown name leaves the painter untouched.
  if (found == table().end()) return false;
  const double width = lineWidth(weight);
  const Shape shape = found->second(width);
  // The symbol stays square and centred: a box 20 wide and 16 high gives a side of 16 with 2 left
  // free at either side.
  const double side = std::min(box.width(), box.height());
  QTransform place;
  place.translate(box.center().x() - side / 2, box.center().y() - side / 2);
  place.scale(side, side);

  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (!shape.fill.isEmpty()) painter.fillPath(place.map(shape.fill), color);
  if (!shape.stroke.isEmpty()) {
    // The path is mapped before drawing and the painter itself is not scaled, so the pen width has
    // to be scaled here.
    painter.setPen(QPen(color, width * side, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(place.map(shape.stroke));
  }
  painter.restore();
  return true;
}

QPixmap pixmap(std::string_view name, double size, const QColor& color, QFont::Weight weight,
               double devicePixelRatio) {
  // Rounded up so that a fractional size is not cut off: 15 at a ratio of 1.25 needs 18.75 and
  // gets 19 pixels.
  const int pixels = static_cast<int>(std::ceil(size * devicePixelRatio));
  QPixmap image(pixels, pixels);
  // Must be set before the painter opens, so that draw() can work in logical units.
  image.setDevicePixelRatio(devicePixelRatio);
  // A new pixmap's contents are undefined. With an unknown name this clear image is what the
  // caller gets.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  draw(painter, name, QRectF(0, 0, size, size), color, weight);
  return image;
}

}  // namespace Symbols

SymbolView::SymbolView(std::string name, double size, QColor color, QFont::Weight weight,
                       int frameWidth, QWidget* parent)
    : QWidget(parent),
      name_(std::move(name)),
      size_(size),
      color_(std::move(color)),
      weight_(weight),
      frameWidth_(frameWidth) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(std::string name, QColor color) {
  name_ = std::move(name);
  color_ = std::move(color);
  // A repaint is enough, as the size hint does not depend on the symbol.
  update();
}

QSize SymbolView::sizeHint() const {
  const int side = static_cast<int>(std::ceil(size_));
  // A positive frame width widens only the widget, which lines up symbols in a column; the height
  // still comes from the symbol.
  return {frameWidth_ > 0 ? frameWidth_ : side, side};
}

void SymbolView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!isEnabled()) painter.setOpacity(Palette::disabledOpacity);
  // Uses the exact size, not the rounded-up one: 12.5 in a 13-pixel widget leaves 0.25 on each
  // side.
  const QRectF box((width() - size_) / 2, (height() - size_) / 2, size_, size_);
  Symbols::draw(painter, name_, box, color_, weight_);
}

}  // namespace trov
