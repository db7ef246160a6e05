/*
 * Draws the permission checklist as rows and keeps them in step with the model. permissionRow()
 * builds one row from plain data; PermissionList gets its rows from PermissionRowModel, compares
 * them with those last drawn and rebuilds when they differ. A click goes out through the act
 * callback to the model's permissions, and the row changes only once a subscription or a call to
 * redraw() brings the new state back. ThisMacPanel and SetupSheet put the list in its two places
 * and ask for a fresh reading when shown.
 */
#include "TrovUI/PermissionViews.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/ViewParts.hpp"

namespace trov {

namespace {

using Row = PermissionRowModel::Row;
using Trailing = PermissionRowModel::Trailing;

// The full row's icon: the symbol on a faint rounded square.
class PermissionIcon : public QWidget {
 public:
  explicit PermissionIcon(std::string symbol) : symbol_(std::move(symbol)) { setFixedSize(28, 28); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::hairline(0.08));
    painter.drawRoundedRect(QRectF(rect()), 7, 7);
    Symbols::draw(painter, symbol_, QRectF(7, 7, 14, 14), Palette::moss());
  }

 private:
  std::string symbol_;
};

// The button's handler takes copies of act and of the permission, because the row passed in may be
// gone by the time of a click. The empty widget at the bottom is reached only if the state matches
// no case, so the caller gets a widget to lay out either way.
QWidget* trailing(const Row& row, const std::function<void(Permission)>& act) {
  switch (row.trailing) {
    case Trailing::on: {
      auto* line = trov::row(4);
      auto* holder = holding(line);
      line->addWidget(new SymbolView("checkmark", 12, Palette::moss(), QFont::DemiBold));
      line->addWidget(new TextLabel(qs(row.word), Palette::body(12, QFont::DemiBold),
                                    Palette::moss(), Fit::end));
      return holder;
    }
    case Trailing::checking:
      return new Spinner;
    case Trailing::note: {
      auto* text = new TextLabel(qs(row.note), Palette::body(12, QFont::Normal), Palette::soft());
      text->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // As wide as the text plus 2 pixels, but at most 150: a text of 90 gets 92, one of 200 gets
      // 150.
      text->setFixedWidth(
          std::min(150, QFontMetrics(text->font()).horizontalAdvance(text->fullText()) + 2));
      return text;
    }
    case Trailing::button: {
      auto* line = trov::row(8);
      auto* holder = holding(line);
      if (row.off)
        line->addWidget(new TextLabel(qs(row.word), Palette::body(12, QFont::DemiBold),
                                      Palette::strawText(), Fit::end));
      const ButtonStyle style = row.compact ? ButtonStyle(SecondaryPill{.small = true})
                                            : ButtonStyle(PrimaryPill{.small = true});
      line->addWidget(actionButton(qs(row.button), style, [act, p = row.permission] { act(p); }));
      return holder;
    }
  }
  return new QWidget;
}

}  // namespace

QWidget* permissionRow(const Row& row, std::function<void(Permission)> act) {
  auto* holder = new QWidget;
  auto* line = trov::row(11);
  line->setContentsMargins(0, row.compact ? 4 : 8, 0, row.compact ? 4 : 8);
  holder->setLayout(line);
  if (!row.compact) line->addWidget(new PermissionIcon(row.symbol));
  auto* texts = column(1);
  texts->addWidget(new TextLabel(qs(row.title),
                                 Palette::body(13, row.compact ? QFont::Normal : QFont::DemiBold),
                                 Palette::ink(), Fit::end));
  if (!row.compact)
    texts->addWidget(new TextLabel(qs(row.why), Palette::body(12, QFont::Normal), Palette::soft()));
  // The texts take all the spare width, which keeps the control at the right edge.
  line->addLayout(texts, 1);
  line->addSpacing(8);
  line->addWidget(trailing(row, act), 0, Qt::AlignRight | Qt::AlignVCenter);
  return holder;
}

PermissionList::PermissionList(AppModel& model, bool compact, QWidget* parent)
    : QWidget(parent), model_(model), compact_(compact), layout_(column(0)) {
  setLayout(layout_);
  // invokeMethod runs redraw() at once on the widget's own thread and queues it from another one.
  // With this as its context, a queued call is dropped if the list is gone by then.
  const auto again = [this](const auto&) { QMetaObject::invokeMethod(this, [this] { redraw(); }); };
  watching_.push_back(model.permissions().states.subscribe(again));
  watching_.push_back(model.observeSettings(again));
  watching_.push_back(model.finder().state.subscribe(again));
  redraw();
}

void PermissionList::redraw() {
  auto rows = PermissionRowModel::rows(
      model_.permissions().states.get(), model_.settings().finderOn, compact_,
      model_.finder().state.get().kind == FinderMount::State::Kind::failed);
  // drawn_ is empty until the first drawing, which sets that apart from a drawing without rows.
  // Equal rows stop here, so a settings change that touches none of them leaves the buttons and
  // the focus alone.
  if (drawn_ && rows == *drawn_) return;
  while (QLayoutItem* item = layout_->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      // Deleted later, since this can run inside the click of a button in the very row being
      // removed, and hidden now, since the row would otherwise stay visible until the event loop
      // deletes it.
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  drawn_ = rows;
  for (const Row& row : rows) {
    layout_->addWidget(permissionRow(row, [this](Permission p) { model_.permissions().act(p); }));
    // The last row is told by its permission, not its position, so a permission may appear in one
    // row only. Five rows get four lines.
    if (row.permission != rows.back().permission) layout_->addWidget(divider());
  }
}

ThisMacPanel::ThisMacPanel(AppModel& model, QWidget* parent)
    : PermissionList(model, true, parent) {}

void ThisMacPanel::showEvent(QShowEvent* event) {
  PermissionList::showEvent(event);
  // Nothing is drawn here: states that change reach the rows through the list's own subscription.
  model_.permissions().refresh({});
}

SetupSheet::SetupSheet(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setFixedWidth(460);
  setAutoFillBackground(true);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, Palette::ground());
  setPalette(colors);
  auto* box = column(0);
  box->setContentsMargins(22, 20, 22, 20);
  setLayout(box);
  QFont title = Palette::heading(17, QFont::ExtraBold);
  title.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
  box->addWidget(new TextLabel(PermissionRowModel::setupTitle, title, Palette::ink(), Fit::end));
  box->addSpacing(3);
  box->addWidget(new TextLabel(PermissionRowModel::setupNote, Palette::body(12.5, QFont::Normal),
                               Palette::soft()));
  box->addSpacing(12);
  box->addWidget(new PermissionList(model, false));
  box->addSpacing(14);
  auto* buttons = row(8);
  buttons->addStretch();
  const auto finish = [this] { PermissionRowModel::finishSetup(permissionRowPorts(model_)); };
  buttons->addWidget(actionButton("Later", SecondaryPill{}, finish));
  buttons->addWidget(actionButton("Done", PrimaryPill{}, finish));
  box->addLayout(buttons);
  // The callback uses this, so the sheet holds the subscription itself and it must not outlast the
  // sheet.
  active_ = model.env().events.observe(AppEvents::Kind::didBecomeActive,
                                       [this] { model_.permissions().refresh({}); });
}

void SetupSheet::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_.permissions().refresh({});
}

}  // namespace trov
