#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QRectF>
#include <QWidget>
#include <string>
#include <string_view>
#include <vector>

class QPainter;

namespace trov {

// The small icons the windows name the way the desktop names its symbols
// ("arrow.up", "pause.fill", "clock", …), each drawn with QPainter. A symbol
// beside text of size S is drawn in a square of side S; heavier weights
// draw thicker lines.
namespace Symbols {

// Every name the table knows, sorted.
std::vector<std::string> names();
bool has(std::string_view name);

// Draws the symbol centred in `box`; an unknown name draws nothing and
// answers false.
bool draw(QPainter& painter, std::string_view name, const QRectF& box, const QColor& color,
          QFont::Weight weight = QFont::Normal);

// The symbol for text of `size` pixels, as a pixmap of side `size`.
QPixmap pixmap(std::string_view name, double size, const QColor& color,
               QFont::Weight weight = QFont::Normal, double devicePixelRatio = 1.0);

}  // namespace Symbols

// A symbol as a widget: `size` is the type size it stands for; `frameWidth`
// (when above 0) fixes the width it takes, the symbol centred in it.
class SymbolView : public QWidget {
  Q_OBJECT
 public:
  SymbolView(std::string name, double size, QColor color, QFont::Weight weight = QFont::Normal,
             int frameWidth = 0, QWidget* parent = nullptr);

  void setSymbol(std::string name, QColor color);
  const std::string& symbol() const { return name_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::string name_;
  double size_;
  QColor color_;
  QFont::Weight weight_;
  int frameWidth_;
};

}  // namespace trov
