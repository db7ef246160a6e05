/*
 * Draws and measures text at fractional pixel sizes where Qt would load the font at a whole one.
 * FineText lays text out in the loaded font and multiplies the results by a scale; widths given by
 * callers are divided by it first, so inside a layout everything is in the loaded font's units.
 * FineLabel asks for a FineText on each call, keeping no cached copy that a font change could make
 * stale, and falls back to QLabel or plain font metrics when none is needed.
 */
#include "TrovDesign/FineText.hpp"

#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGlyphRun>
#include <QPainter>
#include <QRawFont>
#include <QStyle>
#include <QTextDocument>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

#include "TrovDesign/Palette.hpp"

namespace trov {

namespace {

// Lays the text out in lines, one under the other from 0, wrapped at word
// boundaries to `width` when `wrap`; gives the height the lines take.
double layOut(QTextLayout& layout, bool wrap, double width) {
  QTextOption option;
  option.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::NoWrap);
  layout.setTextOption(option);
  const double leading = QFontMetricsF(layout.font()).leading();
  double y = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // A line is laid out only once it has a width; unwrapped, one line
    // takes the text to its next line break.
    line.setLineWidth(wrap ? width : 1e6);
    // The leading goes above each line, the first included, and so counts in the returned height.
    y += leading;
    line.setPosition({0, y});
    y += line.height();
  }
  layout.endLayout();
  return y;
}

// As QLabel reads a plain text: a new line starts a line.
QString lines(QString text) {
  // QTextLayout breaks lines at the line separator character, not at a newline.
  return text.replace(QLatin1Char('\n'), QChar::LineSeparator);
}

}  // namespace

// Compares the size asked for with the whole-pixel size Qt loaded. Asking for 12.5 with 12 loaded
// gives a scale of about 1.04; a difference under 0.01 gives nothing, and the caller uses Qt's own
// text. A loaded size of 0 is turned away before the division.
std::optional<FineText> FineText::of(const QFont& font) {
  if (font.pixelSize() > 0) return std::nullopt;  // whole pixels already
  const double asked = font.pointSizeF() / typePoints(1.0);
  const int loaded = QFontInfo(font).pixelSize();
  if (loaded <= 0 || std::abs(asked - loaded) < 0.01) return std::nullopt;
  const double scale = asked / loaded;
  QFont laid = font;
  // The spacing is scaled with the glyphs: laid out at the spacing that
  // scales back to the one asked for.
  if (font.letterSpacingType() == QFont::AbsoluteSpacing && font.letterSpacing() != 0)
    laid.setLetterSpacing(QFont::AbsoluteSpacing, font.letterSpacing() / scale);
  // For example, at a scale of 0.8 a spacing of 1.6 is laid out as 2.0, and 2.0 * 0.8 is 1.6
  // again.
  return FineText(laid, scale);
}

FineText::FineText(QFont loaded, double scale) : font_(std::move(loaded)), scale_(scale) {}

double FineText::width(const QString& text) const {
  return QFontMetricsF(font_).horizontalAdvance(text) * scale_;
}

double FineText::height() const {
  return QFontMetricsF(font_).height() * scale_;
}

double FineText::lineSpacing() const {
  return QFontMetricsF(font_).lineSpacing() * scale_;
}

// The limit is converted to the loaded font's units: 100 pixels at a scale of 0.8 leave room for
// 125.
QString FineText::elided(const QString& text, Qt::TextElideMode mode, int width) const {
  return QFontMetricsF(font_).elidedText(text, mode, width / scale_);
}

// A wrapWidth of 0 or less means no wrapping. The width returned is that of the widest line, which
// may be less than wrapWidth.
QSize FineText::size(const QString& text, int wrapWidth) const {
  QTextLayout layout(lines(text), font_);
  const double height = layOut(layout, wrapWidth > 0, wrapWidth / scale_);
  double width = 0;
  for (int i = 0; i < layout.lineCount(); ++i)
    width = std::max(width, layout.lineAt(i).naturalTextWidth());
  // Taking off 0.01 keeps rounding noise from adding a pixel: 40.000001 becomes 40, while 40.2
  // still becomes 41.
  return {static_cast<int>(std::ceil(width * scale_ - 0.01)),
          static_cast<int>(std::ceil(height * scale_ - 0.01))};
}

void FineText::draw(QPainter& painter, const QRect& box, Qt::Alignment alignment,
                    const QString& text, bool wrap) const {
  QTextLayout layout(lines(text), font_);
  const double room = box.width() / scale_;
  const double height = layOut(layout, wrap, room);
  const double free = box.height() / scale_ - height;
  // Top wins over bottom, and neither means centred. Text taller than the box makes free negative,
  // so centred text sticks out equally above and below.
  const double top = alignment & Qt::AlignTop ? 0 : alignment & Qt::AlignBottom ? free : free / 2;
  for (int i = 0; i < layout.lineCount(); ++i) {
    QTextLine line = layout.lineAt(i);
    const double spare = room - line.naturalTextWidth();
    const double x = alignment & Qt::AlignRight     ? spare
                     : alignment & Qt::AlignHCenter ? spare / 2
                                                    : 0;
    // Lines must be moved before glyphRuns() is called below, because the runs carry the lines'
    // positions.
    line.setPosition({x, line.y() + top});
  }
  // Glyph size and positions are scaled by the same factor, so the proportions of the layout hold.
  // The painter itself isn't scaled; only the box's corner is added, in unscaled pixels.
  for (QGlyphRun run : layout.glyphRuns()) {
    QRawFont raw = run.rawFont();
    raw.setPixelSize(raw.pixelSize() * scale_);
    QList<QPointF> positions = run.positions();
    for (QPointF& position : positions) position *= scale_;
    run.setRawFont(raw);
    run.setPositions(positions);
    painter.drawGlyphRun(box.topLeft(), run);
  }
}

// ---- FineLabel --------------------------------------------------------------------

namespace {

// What FineLabel draws itself: a plain text in a font that needs it.
std::optional<FineText> fineFor(const QLabel& label) {
  // Rich text, declared or detected, stays with QLabel, since FineText would draw its tags as
  // plain characters.
  if (label.text().isEmpty() || label.textFormat() == Qt::RichText ||
      (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text())))
    return std::nullopt;
  return FineText::of(label.font());
}

int ceiled(double value) {
  return static_cast<int>(std::ceil(value - 0.01));
}

}  // namespace

FineLabel::FineLabel(QWidget* parent) : QLabel(parent) {}

// Margins come off the width before wrapping and go back onto the height. A width used up by them
// reaches size() as 0 or less and is measured unwrapped.
int FineLabel::heightForWidth(int width) const {
  const auto fine = fineFor(*this);
  if (!fine || !wordWrap()) return QLabel::heightForWidth(width);
  const QMargins m = contentsMargins();
  const int edge = 2 * margin();
  return fine->size(text(), width - m.left() - m.right() - edge).height() + m.top() + m.bottom() +
         edge;
}

QSize FineLabel::sizeHint() const {
  const auto fine = fineFor(*this);
  if (!fine) return QLabel::sizeHint();
  if (wordWrap()) {
    // QLabel picks its preferred width from the font as loaded, so that width is scaled before the
    // height is worked out for it.
    const int width = ceiled(QLabel::sizeHint().width() * fine->scale());
    return {width, heightForWidth(width)};
  }
  const QMargins m = contentsMargins();
  const int edge = 2 * margin();
  return fine->size(text(), 0) + QSize(m.left() + m.right() + edge, m.top() + m.bottom() + edge);
}

QSize FineLabel::minimumSizeHint() const {
  const auto fine = fineFor(*this);
  if (!fine) return QLabel::minimumSizeHint();
  if (!wordWrap()) return sizeHint();
  const QSize least = QLabel::minimumSizeHint();
  return {ceiled(least.width() * fine->scale()), ceiled(least.height() * fine->scale())};
}

void FineLabel::paintEvent(QPaintEvent* event) {
  const auto fine = fineFor(*this);
  if (!fine) return QLabel::paintEvent(event);
  QPainter painter(this);
  const QPalette::ColorGroup group = !isEnabled()       ? QPalette::Disabled
                                     : isActiveWindow() ? QPalette::Active
                                                        : QPalette::Inactive;
  // The text is drawn here without QLabel's help, so the colour for the disabled, active or
  // inactive state has to be picked by hand.
  painter.setPen(palette().color(group, foregroundRole()));
  const int edge = margin();
  // visualAlignment turns left and right around for right-to-left layouts, which draw() doesn't do
  // itself.
  fine->draw(painter, contentsRect().adjusted(edge, edge, -edge, -edge),
             QStyle::visualAlignment(layoutDirection(), alignment()), text(), wordWrap());
}

// Here and in the two methods below only the font decides, not fineFor, as the text given need not
// be the label's own.
int FineLabel::textWidth(const QString& text) const {
  if (const auto fine = FineText::of(font())) return ceiled(fine->width(text));
  return QFontMetrics(font()).horizontalAdvance(text);
}

QString FineLabel::elidedText(const QString& text, Qt::TextElideMode mode, int width) const {
  if (const auto fine = FineText::of(font())) return fine->elided(text, mode, width);
  return QFontMetrics(font()).elidedText(text, mode, width);
}

int FineLabel::lineSpacing() const {
  if (const auto fine = FineText::of(font())) return ceiled(fine->lineSpacing());
  return QFontMetrics(font()).lineSpacing();
}

}  // namespace trov
