#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QRectF>

#include "TrovApp/Views/MenuBarLabelModel.hpp"

namespace trov {

// The menu-bar item as the one square image a tray icon is: the mark (18 of
// 24 units) with its dot, and the glyph in the lower right corner, cut out of
// the mark so that it reads apart. Without a glyph the mark sits centred.
// `draw` paints the shapes in `label`; the dot is red.
struct MenuBarLabelImage {
  static constexpr double units = 24;
  static constexpr double markSide = 18;

  // Where the parts go on the 24-unit square.
  static QRectF markRect(const MenuBarLabelModel::State& state);
  static QRectF dotRect(const MenuBarLabelModel::State& state);
  static QRectF glyphRect(const MenuBarLabelModel::State& state);
  static QColor dotColor();

  static QImage draw(const MenuBarLabelModel::State& state, int pixels, const QColor& label);
  // As the desktop's tray draws its symbolic icons, readable on a light
  // panel and on a dark one alike: the shapes in a light grey inside a dark
  // rim about a pixel wide.
  static QImage symbolic(const MenuBarLabelModel::State& state, int pixels);
  static QColor symbolicFill();
  // The symbolic image at the sizes tray hosts ask for.
  static QIcon icon(const MenuBarLabelModel::State& state);
};

}  // namespace trov
