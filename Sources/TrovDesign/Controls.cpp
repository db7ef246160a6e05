/*
 * Sizes and paints the application's own buttons, status labels, progress bar, list container,
 * caption and text field. A button's or chip's size hint and its painting take font and padding
 * from one shared source, so the label fits the capsule behind it. Setters store the new state and
 * ask Qt for a repaint, and for a new layout where the size can change. Capsules go through
 * paintCapsule, which leaves the caller's painter as it found it; the card and the field paint
 * their own rounded rectangles.
 */
#include "TrovDesign/Controls.hpp"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace trov {

namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by the type held. A new
// ButtonStyle alternative without a matching lambda in buttonLook fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The text is rounded up before the padding is added, so a fraction of a pixel isn't cut off: an
// advance of 40.2 with paddingH 10 gives 41 + 20 = 61.
QSize textSize(const QFont& font, const QString& text, int paddingV, int paddingH) {
  const QFontMetricsF metrics(font);
  return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text))) + 2 * paddingH,
          static_cast<int>(std::ceil(metrics.height())) + 2 * paddingV};
}

}  // namespace

void paintCapsule(QPainter& painter, const QRectF& rect, const std::optional<QColor>& fill,
                  const std::optional<QColor>& border) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The stroke's centre runs half a pixel inside, so the whole line shows.
  const QRectF shape = border ? rect.adjusted(0.5, 0.5, -0.5, -0.5) : rect;
  // Half the shorter side, not simply half the height: a Meter fill 3 wide and 8 high gets a
  // radius of 1.5.
  const double radius = std::min(shape.width(), shape.height()) / 2;
  painter.setPen(border ? QPen(*border, 1.0) : QPen(Qt::NoPen));
  painter.setBrush(fill ? QBrush(*fill) : QBrush(Qt::NoBrush));
  painter.drawRoundedRect(shape, radius, radius);
  painter.restore();
}

// ---- buttons ------------------------------------------------------------------

ButtonLook buttonLook(const ButtonStyle& style, bool pressed) {
  return std::visit(
      Overloaded{
          [&](const PrimaryPill& pill) {
            return ButtonLook{.font = Palette::body(pill.small ? 12 : 13, QFont::DemiBold),
                              .text = QColor(Qt::white),
                              .fill = Palette::faded(Palette::moss(), pressed ? 0.85 : 1.0),
                              .border = std::nullopt,
                              .paddingV = pill.small ? 4 : 9,
                              .paddingH = pill.small ? 10 : 20};
          },
          [&](const SecondaryPill& pill) {
            // A tint equal to the ink colour, the default, gets the hairline border; another tint
            // outlines the pill in its own colour at half strength.
            return ButtonLook{.font = Palette::body(pill.small ? 12 : 13, QFont::Medium),
                              .text = pill.tint,
                              .fill = pressed ? Palette::neutral() : Palette::surface(),
                              .border = pill.tint == Palette::ink()
                                            ? Palette::hairline(0.2)
                                            : Palette::faded(pill.tint, 0.5),
                              .paddingV = pill.small ? 5 : 9,
                              .paddingH = pill.small ? 12 : 20};
          },
          [&](const LinkStyle&) {
            // Fill and border stay empty, so paintEvent skips the capsule, and the zero paddings
            // make the button as small as its text.
            return ButtonLook{.font = Palette::body(13, QFont::Medium),
                              .text = Palette::faded(Palette::moss(), pressed ? 0.7 : 1.0)};
          },
      },
      style);
}

TrovButton::TrovButton(const QString& text, ButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style)) {
  setText(text);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

// Styles differ in font and padding, so the layout has to ask for the size again besides the
// repaint.
void TrovButton::setButtonStyle(ButtonStyle style) {
  style_ = std::move(style);
  updateGeometry();
  update();
}

// Measured with the unpressed look. Pressing changes only colours in buttonLook, so the button
// keeps its size while held down; a pressed look with another font or padding would break that.
QSize TrovButton::sizeHint() const {
  const ButtonLook look = buttonLook(style_, false);
  return textSize(look.font, text(), look.paddingV, look.paddingH);
}

void TrovButton::paintEvent(QPaintEvent*) {
  const ButtonLook look = buttonLook(style_, isDown());
  QPainter painter(this);
  painter.setRenderHint(QPainter::TextAntialiasing);
  // Set before anything is drawn, so the capsule and the label fade alike; paintCapsule's save
  // keeps this opacity in force.
  if (!isEnabled()) painter.setOpacity(Palette::disabledOpacity);
  if (look.fill || look.border) paintCapsule(painter, rect(), look.fill, look.border);
  painter.setFont(look.font);
  painter.setPen(look.text);
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

// ---- chip -------------------------------------------------------------------------

ChipColors chipColors(ChipTone tone) {
  switch (tone) {
    case ChipTone::moss:
      return {Palette::mossTint(), Palette::mossText()};
    case ChipTone::straw:
      return {Palette::strawTint(), Palette::strawText()};
    case ChipTone::rust:
      return {Palette::rustTint(), Palette::rustText()};
    // Leaves the switch for the return below, which also gives the neutral colours for a value
    // outside the enumerators.
    case ChipTone::neutral:
      break;
  }
  return {Palette::neutral(), Palette::soft()};
}

namespace {
QFont chipFont() {
  return Palette::body(12, QFont::Medium);
}
constexpr int chipPaddingV = 3;
constexpr int chipPaddingH = 10;
}  // namespace

Chip::Chip(const QString& text, ChipTone tone, QWidget* parent)
    : QWidget(parent), text_(text), tone_(tone) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void Chip::setText(const QString& text) {
  text_ = text;
  updateGeometry();
  update();
}

// Tone affects only colours, so no new layout is asked for, unlike in setText.
void Chip::setTone(ChipTone tone) {
  tone_ = tone;
  update();
}

QSize Chip::sizeHint() const {
  return textSize(chipFont(), text_, chipPaddingV, chipPaddingH);
}

void Chip::paintEvent(QPaintEvent*) {
  const ChipColors colors = chipColors(tone_);
  QPainter painter(this);
  if (!isEnabled()) painter.setOpacity(Palette::disabledOpacity);
  paintCapsule(painter, rect(), colors.background, std::nullopt);
  painter.setFont(chipFont());
  painter.setPen(colors.text);
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text_);
}

// ---- meter -----------------------------------------------------------------------

Meter::Meter(double fraction, int height, QWidget* parent)
    : QWidget(parent), height_(height), target_(clamped(fraction)), shown_(target_) {
  // shown_ starts out equal to target_, so the first fraction appears without a slide. It is
  // initialised from target_, which must therefore stay declared before it.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFixedHeight(height_);
  animation_.setDuration(animationMs);
  animation_.setEasingCurve(QEasingCurve::Linear);
  // Painting reads only shown_, which follows the animation step by step, while fraction() already
  // reports the target.
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    shown_ = value.toDouble();
    update();
  });
}

double Meter::clamped(double fraction) {
  if (!(fraction > 0)) return 0;  // NaN counts as empty too
  return std::min(fraction, 1.0);
}

void Meter::setFraction(double fraction) {
  const double target = clamped(fraction);
  // Setting the same fraction again must not restart a slide under way, which would stretch it by
  // another full duration.
  if (target == target_) return;
  target_ = target;
  animation_.stop();
  // Starts from what is on screen, so a change in mid-slide doesn't jump: on the way from 0.2 to
  // 0.8, a call with 0.6 when 0.5 is shown runs from 0.5 to 0.6.
  animation_.setStartValue(shown_);
  animation_.setEndValue(target_);
  animation_.start();
}

void Meter::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (!isEnabled()) painter.setOpacity(Palette::disabledOpacity);
  const QRectF track(0, 0, width(), height_);
  paintCapsule(painter, track, Palette::neutral(), std::nullopt);
  if (shown_ > 0)
    paintCapsule(painter, QRectF(0, 0, fillWidth(), height_), Palette::moss(), std::nullopt);
}

// ---- card, eyebrow, field --------------------------------------------------------

Card::Card(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // Adding the widget to this layout makes the card its parent, so the content is deleted with the
  // card.
  layout->addWidget(content_);
}

void Card::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Palette::faded(Palette::ink(), 0.12), 1.0));
  painter.setBrush(Palette::surface());
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

Eyebrow::Eyebrow(const QString& text, QWidget* parent) : FineLabel(parent) {
  QFont font = Palette::eyebrow();
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.6);
  setFont(font);
  QPalette colors = palette();
  colors.setColor(QPalette::WindowText, Palette::soft());
  setPalette(colors);
  setCaption(text);
}

// Captions should be changed through here: the inherited setText would show them without the
// upper-casing.
void Eyebrow::setCaption(const QString& text) {
  setText(text.toUpper());
}

TrovField::TrovField(QWidget* parent) : QLineEdit(parent) {
  setFrame(false);
  setFont(Palette::body(14, QFont::Normal));
  // QLineEdit keeps 2 pixels to the sides and 1 above and below of its own.
  setTextMargins(paddingH - 2, paddingV - 1, paddingH - 2, paddingV - 1);
  QPalette colors = palette();
  // The base class paints its text over the background drawn in paintEvent; an opaque Base could
  // cover that rounded surface.
  colors.setColor(QPalette::Base, Qt::transparent);
  colors.setColor(QPalette::Text, Palette::ink());
  setPalette(colors);
  setAttribute(Qt::WA_MacShowFocusRect, false);
}

QSize TrovField::sizeHint() const {
  const QFontMetricsF metrics(font());
  return {QLineEdit::sizeHint().width(),
          static_cast<int>(std::ceil(metrics.height())) + 2 * paddingV};
}

// Room for the side paddings and 20 pixels of text, 2 * 12 + 20 = 44, at the same height as the
// size hint.
QSize TrovField::minimumSizeHint() const {
  return {2 * paddingH + 20, sizeHint().height()};
}

void TrovField::paintEvent(QPaintEvent* event) {
  {
    // The scope ends this painter before QLineEdit opens its own, since a widget can have only one
    // active painter at a time.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) painter.setOpacity(Palette::disabledOpacity);
    painter.setPen(QPen(Palette::hairline(0.2), 1.0));
    painter.setBrush(Palette::surface());
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
  }
  QLineEdit::paintEvent(event);
}

}  // namespace trov
