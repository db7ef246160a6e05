#pragma once

#include <QColor>
#include <QImage>
#include <QString>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace trov::test {
class ModelRig;
}

namespace trov::screens {

// One picture `make screens` writes, as <name>.png.
struct Screen {
  std::string name;
  std::function<QImage()> draw;
};

const std::vector<Screen>& all();

// Registers a picture from a file's static scope:
//   static screens::Registration buttons("controls-buttons", [] { ... });
struct Registration {
  Registration(std::string name, std::function<QImage()> draw);
};

// The widget laid out at its size hint and drawn at twice the pixels.
QImage grab(QWidget& widget);
// The widget drawn at twice the pixels at the size it has.
QImage drawn(QWidget& widget);
// The model's queue and the views' own redraws, until both rest.
void settle(test::ModelRig& rig);

// A board for several labelled examples on the ground colour: rows of
// (caption, widget). Owns the widgets.
class Board {
 public:
  explicit Board(const QString& title, QColor ground = QColor());
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Starts a new row with a caption on its left.
  void row(const QString& caption);
  // Adds a widget to the current row, with an optional note under it.
  void add(QWidget* widget, const QString& note = QString());
  QImage image();

 private:
  struct Parts;
  Parts* parts_;
};

}  // namespace trov::screens
