/*
 * Builds the column, header, captions, problem line and button row of the action windows, and the
 * small widgets there that paint themselves. Widgets get a Qt parent that frees them, and callers
 * keep the returned pointers to fill in later. The picker reports a person's choice through
 * picked(), while setCurrent() stays silent, so a model's state can be written back without a
 * loop. The message field derives a fixed height from its wrapped text and refits after each
 * change.
 */
#include "FinderUIParts.hpp"

#include <QBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextBlock>
#include <algorithm>

#include "TrovDesign/Controls.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/TrovMark.hpp"

namespace trov {

namespace FinderUILayout {

QVBoxLayout* column(QWidget* owner) {
  auto* layout = new QVBoxLayout(owner);
  layout->setContentsMargins(inset, inset, inset, inset);
  layout->setSpacing(spacing);
  // In a window taller than its parts, the spare height goes below them and not between them.
  layout->setAlignment(Qt::AlignTop);
  return layout;
}

// The title comes back empty for the caller to fill. It has the row's only stretch, so it wraps in
// the width the mark leaves.
QLabel* addHeader(QVBoxLayout* column, QWidget* owner) {
  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  row->addWidget(new TrovMark(Palette::moss(), Palette::lamp(), 26, owner), 0, Qt::AlignVCenter);
  auto* title = new QLabel(owner);
  QFont font = Palette::heading(19, QFont::ExtraBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  title->setFont(font);
  title->setWordWrap(true);
  QPalette colors = title->palette();
  colors.setColor(QPalette::WindowText, Palette::ink());
  title->setPalette(colors);
  // Two lines at most; a longer title is cut.
  title->setMaximumHeight(QFontMetrics(font).lineSpacing() * 2);
  row->addWidget(title, 1, Qt::AlignVCenter);
  column->addLayout(row);
  return title;
}

QVBoxLayout* addCaptioned(QVBoxLayout* column, const QString& caption, QWidget* control) {
  auto* block = new QVBoxLayout();
  block->setSpacing(6);
  // The caption takes the control's own parent, so both sit in the same block and are shown or
  // hidden with it.
  block->addWidget(new Eyebrow(caption, control->parentWidget()));
  block->addWidget(control);
  column->addLayout(block);
  return block;
}

QLabel* problemLabel(QWidget* owner) {
  auto* label = new QLabel(owner);
  label->setFont(Palette::body(12, QFont::Normal));
  label->setWordWrap(true);
  QPalette colors = label->palette();
  colors.setColor(QPalette::WindowText, Palette::rustText());
  label->setPalette(colors);
  label->hide();
  return label;
}

QBoxLayout* addButtons(QVBoxLayout* column, std::vector<QWidget*> buttons) {
  auto* row = new QHBoxLayout();
  // The stretch comes first and takes the free width, which pushes the buttons to the right edge;
  // the last one given ends up outermost.
  row->addStretch(1);
  for (auto* button : buttons) row->addWidget(button);
  column->addLayout(row);
  return row;
}

void setText(QLabel* label, const std::string& text) {
  const QString shown = QString::fromStdString(text);
  if (label->text() != shown) label->setText(shown);
}

}  // namespace FinderUILayout

// ---- segmented picker --------------------------------------------------------------

SegmentedPicker::SegmentedPicker(QStringList labels, QWidget* parent)
    : QWidget(parent), labels_(std::move(labels)) {
  // sizeHint() measures with this font. Strong focus lets both Tab and a click focus the picker,
  // which the arrow keys in keyPressEvent() depend on.
  setFont(Palette::body(12, QFont::Medium));
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Every segment gets the width of the widest label plus 24, and the 4 is the 2 pixel rim on both
// sides. Three labels, the widest 50, ask for 3 * 74 + 4 = 226.
QSize SegmentedPicker::sizeHint() const {
  const QFontMetrics metrics(font());
  int widest = 0;
  for (const auto& label : labels_) widest = std::max(widest, metrics.horizontalAdvance(label));
  return {static_cast<int>(labels_.size()) * (widest + 24) + 4, metrics.height() + 12};
}

// Both edges are computed from the index, so rounding leaves no gap or overlap between neighbours.
// At width 104 with three options the lefts are 2, 35 and 68 and the last right edge is 102,
// giving widths 33, 33 and 34. The count is at least 1 to avoid dividing by zero.
QRect SegmentedPicker::segment(int index) const {
  const int n = std::max<int>(1, static_cast<int>(labels_.size()));
  const int inner = width() - 4;
  const int left = 2 + inner * index / n;
  const int right = 2 + inner * (index + 1) / n;
  return QRect(left, 2, right - left, height() - 4);
}

// Does not emit picked(), so a window can call it from refresh() without writing to its model
// again. An index out of range is ignored.
void SegmentedPicker::setCurrent(int index) {
  if (index < 0 || index >= labels_.size() || index == current_) return;
  current_ = index;
  update();
}

void SegmentedPicker::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (!isEnabled()) painter.setOpacity(Palette::disabledOpacity);
  // The half-pixel inset centres a 1 pixel pen on whole pixels, which keeps the focus ring sharp
  // and inside the widget.
  const QRectF outer = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Palette::neutral());
  painter.drawRoundedRect(outer, 8, 8);
  for (int i = 0; i < labels_.size(); ++i) {
    const QRectF box = segment(i);
    if (i == current_) {
      painter.setPen(QPen(Palette::hairline(0.12), 1.0));
      painter.setBrush(Palette::surface());
      painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    } else if (i > 0 && i - 1 != current_) {
      // A divider stands only between two options that are both not chosen. With three options and
      // the first chosen, only the one before the third is drawn; with the middle one chosen, none
      // is.
      painter.setPen(QPen(Palette::hairline(0.15), 1.0));
      painter.drawLine(QPointF(box.left(), box.top() + 5), QPointF(box.left(), box.bottom() - 5));
    }
    painter.setPen(i == current_ ? Palette::ink() : Palette::soft());
    painter.drawText(box, Qt::AlignCenter, labels_[i]);
  }
  if (hasFocus()) {
    painter.setPen(QPen(Palette::faded(Palette::moss(), 0.5), 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(outer, 8, 8);
  }
}

// A press on the option already chosen still emits picked(); a press on the rim hits no segment
// and does nothing.
void SegmentedPicker::mousePressEvent(QMouseEvent* event) {
  for (int i = 0; i < labels_.size(); ++i)
    if (segment(i).contains(event->position().toPoint())) {
      setCurrent(i);
      emit picked(i);
      return;
    }
}

void SegmentedPicker::keyPressEvent(QKeyEvent* event) {
  const int step = event->key() == Qt::Key_Left ? -1 : event->key() == Qt::Key_Right ? 1 : 0;
  if (step == 0) return QWidget::keyPressEvent(event);
  // The ends do not wrap: with three options and the last chosen, Right gives clamp(3, 0, 2) = 2,
  // and nothing is emitted.
  const int next = std::clamp(current_ + step, 0, static_cast<int>(labels_.size()) - 1);
  if (next == current_) return;
  setCurrent(next);
  emit picked(next);
}

// ---- message field ---------------------------------------------------------------

MessageField::MessageField(QWidget* parent) : QWidget(parent), edit_(new QPlainTextEdit(this)) {
  auto* layout = new QVBoxLayout(this);
  // The text document adds a margin of its own, 4 by default, so 4 less here puts the text at the
  // full field padding.
  layout->setContentsMargins(TrovField::paddingH - 4, TrovField::paddingV - 4,
                             TrovField::paddingH - 4, TrovField::paddingV - 4);
  layout->addWidget(edit_);
  edit_->setFont(Palette::body(13, QFont::Normal));
  edit_->setFrameShape(QFrame::NoFrame);
  edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  edit_->setTabChangesFocus(true);
  edit_->setPlaceholderText("Optional");
  QPalette colors = edit_->palette();
  // The editor stays see-through, here and in its viewport, so that the card drawn by paintEvent()
  // shows behind the text.
  colors.setColor(QPalette::Base, Qt::transparent);
  colors.setColor(QPalette::Text, Palette::ink());
  colors.setColor(QPalette::PlaceholderText, Palette::faded(Palette::soft(), 0.7));
  edit_->setPalette(colors);
  edit_->viewport()->setAutoFillBackground(false);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  // Focus given to this widget, by Tab or by code, lands in the editor.
  setFocusProxy(edit_);
  connect(edit_, &QPlainTextEdit::textChanged, this,
          [this] { setFixedHeight(sizeHint().height()); });
  setFixedHeight(sizeHint().height());
}

// Counts lines as wrapped, not paragraphs; a paragraph not laid out yet counts as one. One wrapped
// to two lines plus an empty one gives 3, and six lines give 4, after which the editor scrolls.
int MessageField::lines() const {
  int count = 0;
  for (auto block = edit_->document()->begin(); block.isValid(); block = block.next())
    count += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
  return std::clamp(count, 2, 4);
}

// Adds up the text lines, the document margin and the layout margins set in the constructor, so a
// change to those margins must be made here too.
QSize MessageField::sizeHint() const {
  const QFontMetrics metrics(edit_->font());
  const int text =
      metrics.lineSpacing() * lines() + 2 * static_cast<int>(edit_->document()->documentMargin());
  return {200, text + 2 * (TrovField::paddingV - 4) + 2};
}

void MessageField::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Palette::hairline(0.2), 1.0));
  painter.setBrush(Palette::surface());
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), TrovField::radius,
                          TrovField::radius);
}

// ---- text card ---------------------------------------------------------------------

TextCard::TextCard(QLabel* text, QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  // The label may have been created under another parent; from here the card owns it.
  text->setParent(this);
  layout->addWidget(text);
}

void TextCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(Palette::hairline(0.2), 1.0));
  painter.setBrush(Palette::surface());
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

}  // namespace trov
