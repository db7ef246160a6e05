/*
 * Gathers the small pieces that views are built from: tone colours, labels that fit their text,
 * painted shapes, a spinner, buttons and layout helpers. TextLabel holds the most state: full_
 * keeps the whole text while the QLabel underneath holds what is shown, and new text or a new
 * width works the shown text out again from full_. The bare widgets and layouts made by holding(),
 * divider(), row() and column() have no parent, so the caller must place them.
 */
#include "TrovDesign/ViewParts.hpp"

#include <QFontMetrics>
#include <QFrame>
#include <QPainter>
#include <QPalette>
#include <QResizeEvent>
#include <QStringList>
#include <QTimerEvent>
#include <algorithm>
#include <utility>

#include "TrovDesign/Palette.hpp"

namespace trov {

QColor colour(Tone tone) {
  switch (tone) {
    case Tone::ink:
      return Palette::ink();
    case Tone::soft:
      return Palette::soft();
    case Tone::moss:
      return Palette::moss();
    case Tone::straw:
      return Palette::straw();
    case Tone::rust:
      return Palette::rust();
    case Tone::rustText:
      return Palette::rustText();
  }
  // Reached only by a value outside the enumerators. Without a default case the compiler can still
  // warn when a new tone is not handled above.
  return Palette::ink();
}

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

void paintText(QWidget& widget, const QColor& color) {
  QPalette colors = widget.palette();
  colors.setColor(QPalette::WindowText, color);
  colors.setColor(QPalette::Text, color);
  colors.setColor(QPalette::ButtonText, color);
  widget.setPalette(colors);
  // Inside a button a label would take the button's roles and draw in its
  // text colour: the role is fixed here, so the colour holds in any parent.
  widget.setForegroundRole(QPalette::WindowText);
}

TextLabel::TextLabel(const QString& text, const QFont& font, const QColor& color, Fit fit,
                     int width, QWidget* parent)
    : FineLabel(parent), full_(text), fit_(fit), width_(width) {
  // The font comes before the text because setText() may fit the text at once, and fitting
  // measures with the font in force.
  setFont(font);
  paintText(*this, color);
  setTextFormat(Qt::PlainText);
  setText(text);
  if (fit == Fit::wrap) {
    setWordWrap(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  }
}

void TextLabel::setText(const QString& text) {
  // Stored first, since both fitting steps below cut from full_ and not from the label's text.
  full_ = text;
  QLabel::setText(text);
  updateGeometry();
  if (fit_ == Fit::wrap) return fitLines();
  // Screen readers read the whole text, not what fits.
  setAccessibleName(text);
  if (width() > 0) fitText();
}

QSize TextLabel::sizeHint() const {
  QSize hint = FineLabel::sizeHint();
  if (fit_ == Fit::wrap) {
    // Measured on the text now shown, so a text already cut by fitLines() asks only for the height
    // of its cut form.
    if (width() > 0) hint.setHeight(heightForWidth(width()));
    return hint;
  }
  const int margins = contentsMargins().left() + contentsMargins().right();
  // Measured on full_, so a label that was cut still asks for its whole width and can grow back.
  // With width_ 120, a text wanting 200 asks for 120 and one wanting 80 asks for 80.
  int wanted = textWidth(full_) + margins + 1;
  if (width_ > 0) wanted = std::min(wanted, width_);
  hint.setWidth(wanted);
  return hint;
}

QSize TextLabel::minimumSizeHint() const {
  if (fit_ == Fit::wrap) {
    QSize hint = FineLabel::minimumSizeHint();
    if (width() > 0) hint.setHeight(heightForWidth(width()));
    return hint;
  }
  // A name or an address may be cut down to a few letters and the ellipsis.
  return {std::min(sizeHint().width(), QFontMetrics(font()).averageCharWidth() * 6),
          sizeHint().height()};
}

void TextLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  if (fit_ == Fit::wrap) {
    // Line breaks depend on the width alone. Answering height changes too could loop, as
    // updateGeometry() may itself bring another resize.
    if (event->oldSize().width() != event->size().width()) {
      fitLines();
      updateGeometry();
    }
    return;
  }
  fitText();
}

void TextLabel::setMostLines(int lines) {
  mostLines_ = lines;
  fitLines();
}

void TextLabel::fitLines() {
  const int width = this->width();
  // A one-line label or a limit of 0 leaves the text alone, and without a width there is nothing
  // to measure against.
  if (fit_ != Fit::wrap || mostLines_ <= 0 || width <= 0) return;
  const auto heightOf = [&](const QString& text) {
    QLabel::setText(text);
    return heightForWidth(width);
  };
  // The room is the measured height of that many one-letter lines: a limit of 3 measures X on
  // three lines. The measuring puts each candidate into the label itself.
  const int room = heightOf(QStringList(mostLines_, QStringLiteral("X")).join('\n'));
  QString shown = full_;
  if (heightOf(full_) > room) {
    // The longest start of the text that, with the ellipsis, still fits.
    qsizetype fits = 0;
    qsizetype tooLong = full_.size();
    // Halves the gap between a length taken to fit and one known to be too long. If 37 of 100
    // characters fit, it tries 50, 25, 37, 43, 40 and 38, and stops at 37. If no length tried
    // fits, fits stays 0 and only the ellipsis is shown.
    while (tooLong - fits > 1) {
      const qsizetype middle = (fits + tooLong) / 2;
      if (heightOf(full_.left(middle).trimmed() + QChar(0x2026)) <= room)
        fits = middle;
      else
        tooLong = middle;
    }
    shown = full_.left(fits).trimmed() + QChar(0x2026);
  }
  // Needed even when nothing was cut, because measuring left its last candidate in the label.
  QLabel::setText(shown);
  setToolTip(shown == full_ ? QString() : full_);
  setAccessibleName(shown == full_ ? QString() : full_);
}

void TextLabel::fitText() {
  const Qt::TextElideMode mode = fit_ == Fit::middle ? Qt::ElideMiddle : Qt::ElideRight;
  // Cut from full_ each time, so a label that grows wider gets its letters back.
  const QString shown = elidedText(full_, mode, contentsRect().width());
  if (shown != text()) QLabel::setText(shown);
  setToolTip(shown == full_ ? QString() : full_);
}

RoundedBox::RoundedBox(double radius, QColor fill, std::optional<QColor> stroke, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(std::move(fill)), stroke_(std::move(stroke)) {}

void RoundedBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(fill_);
  if (stroke_)
    painter.setPen(QPen(*stroke_, 1));
  else
    painter.setPen(Qt::NoPen);
  // A negative radius means a capsule. It is worked out at each paint, so it follows the height: a
  // box 30 high gets 15.
  const double radius = radius_ < 0 ? height() / 2.0 : radius_;
  // The half-pixel inset puts the middle of a one-pixel outline on pixel centres, which keeps it
  // sharp and inside the widget.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size, size);
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The pen is 2 wide and reaches 1 pixel outside the ring, so the inset of 1.5 keeps the stroke
  // within the widget.
  const QRectF ring = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  painter.setPen(QPen(Palette::hairline(0.12), 2));
  painter.drawEllipse(ring);
  painter.setPen(QPen(Palette::soft(), 2, Qt::SolidLine, Qt::RoundCap));
  // A quarter of the ring, turned on by each step (angles in 1/16 degree).
  painter.drawArc(ring, (90 - step_ * 30) * 16, 100 * 16);
}

void Spinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // A second timer would overwrite the first one's id, which could then not be stopped.
  if (!timer_) timer_ = startTimer(80);
}

void Spinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // The id goes back to 0 so that the next show starts a new timer; a hidden spinner runs none.
  if (timer_) killTimer(std::exchange(timer_, 0));
}

void Spinner::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_) return QWidget::timerEvent(event);
  // Twelve steps of 30 degrees make a full turn, at 80 ms each about 0.96 s.
  step_ = (step_ + 1) % 12;
  update();
}

TrovButton* actionButton(const QString& title, ButtonStyle style, std::function<void()> action,
                         bool enabled) {
  auto* button = new TrovButton(title, std::move(style));
  button->setEnabled(enabled);
  // With the button as context, the connection ends when the button does. The wrapper lets an
  // empty action be passed, and such a click does nothing.
  QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

Dot::Dot(QColor color, int size, QWidget* parent) : QWidget(parent), color_(std::move(color)) {
  setFixedSize(size, size);
}

void Dot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(color_);
  painter.drawEllipse(QRectF(rect()));
}

QWidget* holding(QLayout* layout) {
  auto* widget = new QWidget;
  widget->setLayout(layout);
  return widget;
}

void settleLayouts(QWidget& widget) {
  // Children go first because a layout's hint is built from theirs. Child windows are skipped, as
  // they take no room in this widget.
  for (QObject* child : widget.children())
    if (auto* inner = qobject_cast<QWidget*>(child); inner && !inner->isWindow())
      settleLayouts(*inner);
  if (QLayout* layout = widget.layout()) layout->activate();
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFixedHeight(1);
  // The line is nothing but its background, so without this the Window colour set below would not
  // be painted.
  line->setAutoFillBackground(true);
  QPalette colors = line->palette();
  colors.setColor(QPalette::Window, Palette::hairline(0.12));
  line->setPalette(colors);
  return line;
}

QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout;
  // As a widget's top layout it would otherwise take the style's default margins.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

QVBoxLayout* column(int spacing) {
  auto* layout = new QVBoxLayout;
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  return layout;
}

}  // namespace trov
