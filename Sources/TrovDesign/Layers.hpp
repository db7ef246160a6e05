#pragma once

#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QWidget>
#include <functional>

namespace trov {

// A copy of `image` softened by a blur about `radius` pixels wide (device
// pixels of the image), the same size. Drawn shadows and the veil behind a
// sheet use it.
QImage softened(const QImage& image, int radius);

// Holds a widget inside a one-pixel hairline border on the ground colour:
// the edge of a window that has no frame of its own (the panel, the About
// box), as no window manager may draw one.
class Bordered : public QWidget {
  Q_OBJECT
 public:
  explicit Bordered(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* content_;
};

// A sheet over a window's content, drawn inside the window: the content
// behind it softened out of reading (so no line of it shows cut at the
// sheet's edge) and out of reach of the pointer and the keyboard, the sheet
// near the content's top, centred, in a hairline frame with rounded
// corners and a shadow. Lies over `covered`, which must be its sibling; it
// follows it when it moves or resizes.
class SheetLayer : public QWidget {
  Q_OBJECT
 public:
  // Room kept around the sheet inside the content: at each side, above,
  // and below (where its shadow falls).
  static constexpr int side = 16;
  static constexpr int above = 12;
  static constexpr int below = 24;

  SheetLayer(QWidget* covered, QWidget* sheet, bool dismissable);
  ~SheetLayer() override;

  QWidget* sheet() const { return sheet_; }
  // The content size that holds the sheet with its room around it.
  QSize roomNeeded() const;

  // Escape, when the sheet may be dismissed.
  std::function<void()> onDismissed;
  // The sheet asks for another size: roomNeeded() has changed.
  std::function<void()> onRoomChanged;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  class Frame;
  void follow();
  void place();

  QPointer<QWidget> covered_;
  QWidget* sheet_;
  Frame* frame_;
  bool dismissable_;
  QPixmap behind_;  // the content as it was when the sheet came, softened
  QImage shadow_;   // the frame's shadow, for the size below
  QSize shadowFor_;
};

}  // namespace trov
