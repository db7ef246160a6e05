#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <QWidget>
#include <optional>

#include "TrovDesign/Palette.hpp"

class QPainter;

namespace trov {

// The logo: a house with an arched door, drawn on a 32-unit grid. Below 20
// pixels the door is left out (roof and walls only).
class TrovMark : public QWidget {
  Q_OBJECT
 public:
  static constexpr double doorThreshold = 20;

  explicit TrovMark(QColor color = Palette::moss(), std::optional<QColor> door = Palette::lamp(),
                    double size = 24, QWidget* parent = nullptr);

  struct Paths {
    QPainterPath roof;
    QPainterPath walls;
    QPainterPath door;  // open at the bottom
  };
  // The outlines for a square canvas whose top-left is `origin`, `unit`
  // pixels to a grid unit.
  static Paths paths(QPointF origin, double unit);

  // Draws the mark into `square`; `size` decides whether the door shows.
  static void draw(QPainter& painter, const QRectF& square, const QColor& color,
                   const std::optional<QColor>& door, double size);

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
  std::optional<QColor> door_;
  double size_;
};

// The "MenuBarMark" image: the mark at 18 pixels, black on transparent,
// for the desktop to colour as it colours its own icons.
QImage menuBarMarkImage(double devicePixelRatio = 1.0);

}  // namespace trov
