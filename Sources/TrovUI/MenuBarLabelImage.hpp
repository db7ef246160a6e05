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
// Drawn in `label`, the colour of the desktop's text; the dot is red.
struct MenuBarLabelImage {
  static constexpr double units = 24;
  static constexpr double markSide = 18;

  // Where the parts go on the 24-unit square.
  static QRectF markRect(const MenuBarLabelModel::State& state);
  static QRectF dotRect(const MenuBarLabelModel::State& state);
  static QRectF glyphRect(const MenuBarLabelModel::State& state);
  static QColor dotColor();

  static QImage draw(const MenuBarLabelModel::State& state, int pixels, const QColor& label);
  // The image at the sizes tray hosts ask for.
  static QIcon icon(const MenuBarLabelModel::State& state, const QColor& label);
};

}  // namespace trov
