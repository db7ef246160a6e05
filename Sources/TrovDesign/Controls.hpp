#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QString>
#include <QVariantAnimation>
#include <QWidget>
#include <optional>
#include <utility>
#include <variant>

#include "TrovDesign/FineText.hpp"
#include "TrovDesign/Palette.hpp"

class QPainter;

namespace trov {

// ---- buttons ------------------------------------------------------------------

// The filled pill of a place's main action.
struct PrimaryPill {
  bool small = false;
};
// The outlined pill of every other action.
struct SecondaryPill {
  QColor tint = Palette::ink();
  bool small = false;
};
// Bare text in the accent colour.
struct LinkStyle {};

using ButtonStyle = std::variant<PrimaryPill, SecondaryPill, LinkStyle>;

// What a button of a style looks like, pressed or not.
struct ButtonLook {
  QFont font{};
  QColor text{};
  std::optional<QColor> fill{};    // a capsule behind the label
  std::optional<QColor> border{};  // the capsule stroked one pixel wide
  int paddingV = 0;
  int paddingH = 0;
};
ButtonLook buttonLook(const ButtonStyle& style, bool pressed);

// A push button drawn in one of the styles. Disabled, it is drawn at
// Palette::disabledOpacity.
class TrovButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit TrovButton(const QString& text, ButtonStyle style = PrimaryPill{},
                      QWidget* parent = nullptr);

  void setButtonStyle(ButtonStyle style);
  const ButtonStyle& buttonStyle() const { return style_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  ButtonStyle style_;
};

// ---- chip -------------------------------------------------------------------------

enum class ChipTone { moss, straw, rust, neutral };

struct ChipColors {
  QColor background;
  QColor text;
};
ChipColors chipColors(ChipTone tone);

// A small status label on a capsule of its tone; never wraps or truncates.
class Chip : public QWidget {
  Q_OBJECT
 public:
  explicit Chip(const QString& text, ChipTone tone = ChipTone::neutral, QWidget* parent = nullptr);

  void setText(const QString& text);
  void setTone(ChipTone tone);
  const QString& text() const { return text_; }
  ChipTone tone() const { return tone_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_;
  ChipTone tone_;
};

// ---- meter -----------------------------------------------------------------------

// A capsule progress bar of the full offered width. A new fraction slides
// the fill there linearly over 0.4 s.
class Meter : public QWidget {
  Q_OBJECT
 public:
  static constexpr int animationMs = 400;

  explicit Meter(double fraction = 0, int height = 8, QWidget* parent = nullptr);

  static double clamped(double fraction);

  void setFraction(double fraction);
  double fraction() const { return target_; }  // clamped
  double shownFraction() const { return shown_; }
  // The fill's width for the fraction on screen now.
  double fillWidth() const { return shown_ * width(); }
  QVariantAnimation& animation() { return animation_; }

  QSize sizeHint() const override { return {120, height_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int height_;
  double target_;
  double shown_;
  QVariantAnimation animation_;
};

// ---- card, eyebrow, field --------------------------------------------------------

// The white rounded container of a list. Adds no padding of its own.
class Card : public QWidget {
  Q_OBJECT
 public:
  static constexpr double radius = 14;

  explicit Card(QWidget* content, QWidget* parent = nullptr);
  QWidget* content() const { return content_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* content_;
};

// The caption above a section: upper case, spaced, soft.
class Eyebrow : public FineLabel {
  Q_OBJECT
 public:
  explicit Eyebrow(const QString& text, QWidget* parent = nullptr);
  void setCaption(const QString& text);
};

// The look of every single-line text field.
class TrovField : public QLineEdit {
  Q_OBJECT
 public:
  static constexpr double radius = 10;
  static constexpr int paddingV = 8;
  static constexpr int paddingH = 12;

  explicit TrovField(QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// Paints a capsule (a rounded rectangle whose radius is half its height).
void paintCapsule(QPainter& painter, const QRectF& rect, const std::optional<QColor>& fill,
                  const std::optional<QColor>& border);

}  // namespace trov
