/*
 * Shows one past activity as a row: icon, text, an optional place beneath it, and the time at the
 * right. When the model names a folder, the place becomes a link and the time gives way to a
 * button under the pointer; both call the same `show_` with that folder. Enter and leave events go
 * through setHovered, which alone switches the page and asks for the repaint that draws or clears
 * the tint.
 */
#include "TrovUI/ActivityHistoryRow.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/ActivityParts.hpp"

namespace trov {

namespace {

// A bare text button: the place link and "Show in Files".
QPushButton* linkButton(QPushButton* button, const QFont& font, std::function<void()> action) {
  button->setFlat(true);
  button->setFont(font);
  button->setCursor(Qt::PointingHandCursor);
  button->setFocusPolicy(Qt::NoFocus);
  button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0; color: %1; "
                                       "text-align: left; background: transparent; }")
                            .arg(Palette::mossText().name()));
  // The button is also the connection's context, so the action is dropped when the button is
  // deleted.
  QObject::connect(button, &QPushButton::clicked, button, std::move(action));
  return button;
}

// The place link: shortened in the middle to the room it gets, so both
// ends of a long trov path stay readable; the whole path is its tool tip.
class PlaceLink : public QPushButton {
 public:
  explicit PlaceLink(const QString& text) : full_(text) {}
  // Measured to the fraction and rounded up: a width rounded down would cut
  // a place that fits.
  QSize sizeHint() const override {
    // Measures the whole place, not the text now shown; otherwise a shortened link would ask only
    // for its shortened width and not grow back. A place 120.3 wide gives 121, plus 2 to spare:
    // 123.
    const auto whole = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_)));
    return {whole + 2, QPushButton::sizeHint().height()};
  }
  QSize minimumSizeHint() const override {
    // Lets the layout squeeze a long place to about eight characters, while a shorter one keeps
    // its full width.
    return {std::min(sizeHint().width(), QFontMetrics(font()).averageCharWidth() * 8),
            sizeHint().height()};
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QPushButton::resizeEvent(event);
    // Takes off the 2 that sizeHint added: at 123 wide, 121 is left for the text, which fits
    // uncut.
    const QString shown = QFontMetricsF(font()).elidedText(full_, Qt::ElideMiddle, width() - 2);
    // A new text asks for a new layout, so it is set only when it differs.
    if (shown != text()) setText(shown);
    setToolTip(shown == full_ ? QString() : full_);
  }

 private:
  QString full_;
};

}  // namespace

HistoryRowView::HistoryRowView(const HistoryRowModel& model,
                               std::function<void(const std::string&)> show, QWidget* parent)
    : QWidget(parent), row_(model), show_(std::move(show)) {
  setAttribute(Qt::WA_Hover);
  auto* line = row(11);
  line->setContentsMargins(16, 8, 16, 8);
  line->setAlignment(Qt::AlignTop);
  line->addWidget(new SymbolView(row_.icon, 12, colour(row_.iconTone), QFont::Medium, 18), 0,
                  Qt::AlignTop);

  auto* texts = column(2);
  texts->addWidget(
      new LinesLabel(qs(row_.text), Palette::body(13.5, QFont::Normal), Palette::ink(), 2));
  if (row_.place) {
    const QFont font = Palette::body(12, QFont::Normal);
    if (row_.folder) {
      auto* place = linkButton(new PlaceLink(qs(*row_.place)), font, [this] {
        // An empty `show_` is allowed; the click then does nothing.
        if (show_) show_(*row_.folder);
      });
      place->setObjectName(QStringLiteral("place"));
      texts->addWidget(place, 0, Qt::AlignLeft);
    } else {
      texts->addWidget(new TextLabel(qs(*row_.place), font, Palette::soft(), Fit::middle));
    }
  }
  line->addLayout(texts, 1);
  line->addSpacing(8);

  auto* trailing = new QWidget;
  // Page 0 is the time. Page 1, the button, exists only when there is a folder. The stack is as
  // wide as its widest page, so switching does not shift the texts beside it.
  trailing_ = new QStackedLayout(trailing);
  QFont timeFont = Palette::body(12, QFont::Normal);
  auto* time = new TextLabel(qs(row_.time), timeFont, Palette::soft(), Fit::end);
  time->setAlignment(Qt::AlignRight | Qt::AlignTop);
  trailing_->addWidget(time);
  if (row_.folder) {
    auto* reveal = linkButton(new QPushButton(QStringLiteral("Show in Files")),
                              Palette::body(12, QFont::DemiBold), [this] {
                                if (show_) show_(*row_.folder);
                              });
    reveal->setObjectName(QStringLiteral("showInFinder"));
    trailing_->addWidget(reveal);
  }
  trailing->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  line->addWidget(trailing, 0, Qt::AlignTop);
  setLayout(line);
}

void HistoryRowView::setHovered(bool hover) {
  if (hover_ == hover) return;
  hover_ = hover;
  // Without a folder the index must stay 0, as there is no page 1.
  trailing_->setCurrentIndex(hover_ && row_.folder ? 1 : 0);
  update();
}

bool HistoryRowView::offersShow() const {
  // Reads the page on show, so it is true only while the row is hovered and has a folder.
  return trailing_->currentIndex() == 1;
}

void HistoryRowView::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  setHovered(true);
}

void HistoryRowView::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  setHovered(false);
}

void HistoryRowView::paintEvent(QPaintEvent*) {
  if (!hover_) return;
  QPainter painter(this);
  painter.fillRect(rect(), Palette::faded(Palette::mossTint(), 0.6));
}

}  // namespace trov
