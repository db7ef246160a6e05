#pragma once

#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>

#include "TrovCore/Model/Tone.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovDesign/FineText.hpp"

class QFrame;

namespace trov {

QColor colour(Tone tone);
QString qs(const std::string& text);

// How a text sits in its place: wrapping over lines, or on one line cut in
// the middle (addresses, names, paths) or at the end.
enum class Fit { wrap, middle, end };

// Sets the text colour of a widget, held inside any parent.
void paintText(QWidget& widget, const QColor& color);

// A text in a font and colour. A one-line text is cut to the room it gets,
// and never asks for more than `width` when that is given; a wrapping text
// asks for the height its lines take at the width it has.
class TextLabel : public FineLabel {
  Q_OBJECT
 public:
  TextLabel(const QString& text, const QFont& font, const QColor& color, Fit fit = Fit::wrap,
            int width = 0, QWidget* parent = nullptr);
  QString fullText() const { return full_; }
  // Hides QLabel's: the whole text is kept, and a one-line text is cut
  // again to the room it has.
  void setText(const QString& text);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // A wrapping text shown on at most `lines` lines, the last one ending in
  // an ellipsis when the text needs more; 0 for as many as it needs.
  void setMostLines(int lines);

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitText();
  void fitLines();

  QString full_;
  Fit fit_;
  int width_;
  int mostLines_ = 0;
};

// A button of a style whose click runs `action`.
TrovButton* actionButton(const QString& title, ButtonStyle style, std::function<void()> action,
                         bool enabled = true);

// A rounded rectangle behind its children, filled and optionally outlined
// one pixel wide.
class RoundedBox : public QWidget {
  Q_OBJECT
 public:
  // The radius of a capsule: half the height the box takes.
  static constexpr double capsule = -1;

  RoundedBox(double radius, QColor fill, std::optional<QColor> stroke = std::nullopt,
             QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  double radius_;
  QColor fill_;
  std::optional<QColor> stroke_;
};

// A filled circle `size` pixels across, in a state's colour.
class Dot : public QWidget {
  Q_OBJECT
 public:
  Dot(QColor color, int size, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor color_;
};

// The small turning ring that says something is under way.
class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int size = 14, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int size_;
  int step_ = 0;
  int timer_ = 0;
  void timerEvent(QTimerEvent* event) override;
};

// A one-pixel line across, in the hairline colour.
QFrame* divider();

// A new widget laid out by `layout`.
QWidget* holding(QLayout* layout);

// Brings every layout under `widget` up to date, innermost first, so that
// its size hint holds what changed inside it. The layouts of a hidden
// window put off until it shows what a change inside them asks for.
void settleLayouts(QWidget& widget);

// Lays `widgets` side by side (a row) or one above the other (a column).
QHBoxLayout* row(int spacing);
QVBoxLayout* column(int spacing);

// Puts `next` where `shown` stood in `layout` (at `at`; -1 puts it last) and
// makes it `shown`. The widget it replaces is hidden at once and deleted once
// its events are done, so a redraw may start from its own click. A null
// `next` only takes `shown` away.
template <class W>
void replaceShown(QBoxLayout* layout, W*& shown, std::type_identity_t<W>* next, int at = -1) {
  if (shown) {
    layout->removeWidget(shown);
    shown->hide();
    shown->deleteLater();
  }
  shown = next;
  if (next) layout->insertWidget(at, next);
}

}  // namespace trov
