#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <vector>

#include "TrovDesign/ViewParts.hpp"

class QBoxLayout;
class QVBoxLayout;

namespace trov {

// The layout pieces the action windows share.
namespace FinderUILayout {
constexpr int width = 480;
constexpr int minimumHeight = 220;
constexpr int inset = 22;
constexpr int spacing = 14;

// The window's column: 22 pixels in from every edge, 14 between its parts.
QVBoxLayout* column(QWidget* owner);
// The mark at 26 and the title (19 heavy, at most two lines); the label is the title.
QLabel* addHeader(QVBoxLayout* column, QWidget* owner);
// A caption over one control, 6 pixels apart.
QVBoxLayout* addCaptioned(QVBoxLayout* column, const QString& caption, QWidget* control);
// The problem sentence in error text, hidden until it has one.
QLabel* problemLabel(QWidget* owner);
// A row of a flexible space and the buttons, in order.
QBoxLayout* addButtons(QVBoxLayout* column, std::vector<QWidget*> buttons);
// Sets a label's text only when it changed, so selections and focus stay.
void setText(QLabel* label, const std::string& text);
}  // namespace FinderUILayout

// A choice of a few options side by side; the chosen one raised.
class SegmentedPicker : public QWidget {
  Q_OBJECT
 public:
  SegmentedPicker(QStringList labels, QWidget* parent = nullptr);
  void setCurrent(int index);
  int current() const { return current_; }
  const QStringList& labels() const { return labels_; }
  QSize sizeHint() const override;
  // Where option `index` is drawn.
  QRect segment(int index) const;

 signals:
  void picked(int index);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  QStringList labels_;
  int current_ = 0;
};

// A text field of several lines in the look of the single-line fields,
// growing from two to four lines with its text.
class MessageField : public QWidget {
  Q_OBJECT
 public:
  explicit MessageField(QWidget* parent = nullptr);
  QPlainTextEdit* edit() const { return edit_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int lines() const;
  QPlainTextEdit* edit_;
};

// Text on a white rounded card with a hairline border (the made link).
class TextCard : public QWidget {
  Q_OBJECT
 public:
  explicit TextCard(QLabel* text, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace trov
