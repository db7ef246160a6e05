/*
 * Makes the small pieces views are put together from: texts, buttons, a dividing line and empty
 * box layouts. The divider and the layouts are created without a parent, so the caller has to add
 * them to something that takes ownership. Palette colours are read when a piece is built and stay
 * with it.
 */
#include "TrovUI/ViewParts.hpp"

#include <QFontMetrics>
#include <QFrame>
#include <QPalette>

#include "TrovUI/Palette.hpp"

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
  // Reached for a value outside the listed tones. The switch has no default, so compilers that
  // check enumerators can warn about an unhandled one.
  return Palette::ink();
}

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

TextLabel::TextLabel(const QString& text, const QFont& font, const QColor& color, Fit fit,
                     int width, QWidget* parent)
    : QLabel(parent), full_(text) {
  setFont(font);
  QPalette colors = palette();
  colors.setColor(QPalette::WindowText, color);
  setPalette(colors);
  setTextFormat(Qt::PlainText);
  if (fit == Fit::wrap) {
    setWordWrap(true);
    setText(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    return;
  }
  const Qt::TextElideMode mode = fit == Fit::middle ? Qt::ElideMiddle : Qt::ElideRight;
  // A width of 0 means no limit and leaves the text whole. The cut is made once, here, and does
  // not follow a later resize.
  setText(width > 0 ? QFontMetrics(font).elidedText(text, mode, width) : text);
  // text() is what the label shows, so a difference means the text was cut.
  if (text != this->text()) setToolTip(text);
}

TrovButton* actionButton(const QString& title, ButtonStyle style, std::function<void()> action,
                         bool enabled) {
  auto* button = new TrovButton(title, std::move(style));
  button->setEnabled(enabled);
  // With the button as context, the connection ends when the button does.
  QObject::connect(button, &QAbstractButton::clicked, button, [action = std::move(action)] {
    if (action) action();
  });
  return button;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFixedHeight(1);
  line->setAutoFillBackground(true);
  QPalette colors = line->palette();
  colors.setColor(QPalette::Window, Palette::hairline(0.12));
  line->setPalette(colors);
  return line;
}

QHBoxLayout* row(int spacing) {
  auto* layout = new QHBoxLayout;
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
