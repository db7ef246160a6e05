/*
 * Widgets and helpers shared by the parts of the Activity window. The button classes draw
 * themselves and leave pressing and checking to QAbstractButton. Their sizes come from the layout
 * inside or from the font's metrics, so a change of content or font reaches the layout around them
 * through the size hints. The two free functions work through palettes: one takes a scroll area's
 * ground away, the other gives a widget one.
 */
#include "TrovUI/ActivityParts.hpp"

#include <QBoxLayout>
#include <QChildEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <algorithm>

#include "TrovDesign/Palette.hpp"

namespace trov {

// setLayout makes the layout's widgets children of this button, which brings each of them through
// childEvent().
RowButton::RowButton(QBoxLayout* content, QWidget* parent) : QAbstractButton(parent) {
  setLayout(content);
  setCursor(Qt::ArrowCursor);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  setFocusPolicy(Qt::NoFocus);
}

void RowButton::setFill(std::optional<QColor> fill, double radius) {
  fill_ = std::move(fill);
  radius_ = radius;
  update();
}

void RowButton::setBottomLine(std::optional<QColor> line) {
  line_ = std::move(line);
  update();
}

QSize RowButton::sizeHint() const {
  return layout() ? layout()->sizeHint() : QSize(0, 0);
}

QSize RowButton::minimumSizeHint() const {
  return layout() ? layout()->minimumSize() : QSize(0, 0);
}

// A direct child widget is made transparent to the mouse, and Qt extends that to the widgets
// inside it, so a press on a label reaches the button beneath.
void RowButton::childEvent(QChildEvent* event) {
  QAbstractButton::childEvent(event);
  if (event->added() && event->child()->isWidgetType())
    static_cast<QWidget*>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void RowButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (fill_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(*fill_);
    painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
  }
  // Drawn after the fill, so the line stays visible on a filled row.
  if (line_) painter.fillRect(QRect(0, height() - 1, width(), 1), *line_);
}

LinesLabel::LinesLabel(const QString& text, const QFont& font, const QColor& color, int lines,
                       QWidget* parent)
    : FineLabel(parent), lines_(lines) {
  setFont(font);
  paintText(*this, color);
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setText(text);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

int LinesLabel::heightForWidth(int width) const {
  // With a line spacing of 16 and lines_ at 2, a text that wraps to 48 gets 32, while a one-line
  // text keeps its 16.
  return std::min(FineLabel::heightForWidth(width), lineSpacing() * lines_);
}

QSize LinesLabel::sizeHint() const {
  QSize hint = FineLabel::sizeHint();
  hint.setHeight(std::min(hint.height(), lineSpacing() * lines_));
  return hint;
}

QSize LinesLabel::minimumSizeHint() const {
  // The zero width lets a layout squeeze the label as far as it needs; one line's height is still
  // asked for.
  return {0, QFontMetrics(font()).height()};
}

namespace {
constexpr int trackW = 30, trackH = 18, gap = 10;
}  // namespace

SwitchToggle::SwitchToggle(const QString& label, const QFont& font, QWidget* parent)
    : QAbstractButton(parent) {
  setText(label);
  setFont(font);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize SwitchToggle::sizeHint() const {
  const QFontMetrics metrics(font());
  // A label 80 wide and 16 high gives 80 + 10 + 30 + 2 = 122 by 18 + 2 = 20, which leaves a pixel
  // free around the track's outer edges.
  return {metrics.horizontalAdvance(text()) + gap + trackW + 2,
          std::max(metrics.height(), trackH) + 2};
}

void SwitchToggle::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) painter.setOpacity(Palette::disabledOpacity);
  const QFontMetrics metrics(font());
  painter.setFont(font());
  painter.setPen(Palette::ink());
  const QRect textRect(0, 0, width() - trackW - gap, height());
  painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                   metrics.elidedText(text(), Qt::ElideRight, textRect.width()));
  const QRectF track(width() - trackW - 1, (height() - trackH) / 2.0, trackW, trackH);
  painter.setPen(Qt::NoPen);
  painter.setBrush(isChecked() ? Palette::moss() : Palette::hairline(0.18));
  painter.drawRoundedRect(track, trackH / 2.0, trackH / 2.0);
  const double knob = trackH - 4;
  // The knob is 18 - 4 = 14 wide and keeps 2 from the track's edge: in a track from 91 to 121 it
  // starts at 93 when off and at 105 when on.
  const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(Palette::surface());
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

QScrollArea* clearScroll(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // QScrollArea::setWidget turns the content's background filling on again, so the transparent
  // palette is what keeps the content see-through.
  for (QWidget* part : {static_cast<QWidget*>(scroll), scroll->viewport(), content}) {
    QPalette colors = part->palette();
    colors.setColor(QPalette::Window, Qt::transparent);
    colors.setColor(QPalette::Base, Qt::transparent);
    part->setPalette(colors);
    part->setAutoFillBackground(false);
  }
  scroll->setWidget(content);
  return scroll;
}

void paintGround(QWidget& widget, const QColor& color) {
  QPalette colors = widget.palette();
  colors.setColor(QPalette::Window, color);
  widget.setPalette(colors);
  // A plain child widget does not paint its Window colour unless this is on.
  widget.setAutoFillBackground(true);
}

}  // namespace trov
