/*
 * Shows how an ingest ended: a picture or a warning mark, the title and lines, perhaps a badge,
 * and the buttons, all taken from a Model::Sheet. DonePlace follows the outcome in AppModel, has
 * Model::compute turn it into a Sheet and puts in a new IngestDoneView when that Sheet differs
 * from the one shown. A click passes its Action through the view's callback to Model::act, along
 * with the outcome the view was built for.
 */
#include "TrovUI/IngestDoneView.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <filesystem>

#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/ActivityParts.hpp"

namespace trov {

namespace {

using Model = IngestDoneModel;

QWidget* badge() {
  auto* line = row(7);
  line->setContentsMargins(14, 7, 14, 7);
  line->addWidget(new SymbolView("checkmark", 12, Palette::mossText(), QFont::Bold));
  line->addWidget(new TextLabel(QStringLiteral("Every file has a checked copy in the trov"),
                                Palette::body(13, QFont::DemiBold), Palette::mossText(), Fit::end));
  auto* capsule = new RoundedBox(RoundedBox::capsule, Palette::mossTint(), std::nullopt);
  capsule->setLayout(line);
  capsule->setObjectName(QStringLiteral("badge"));
  return capsule;
}

// The success picture, 220 wide: the drive, a dotted way across and the
// mark with a moss check disc on its corner, in the mark's palette.
class DonePicture : public QWidget {
 public:
  DonePicture() {
    // The drawing uses fixed coordinates for this size. Its two discs span 14 to 90 and 130 to
    // 206, which leaves 14 free at either side.
    setFixedSize(220, 96);
    setObjectName(QStringLiteral("picture"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The ground under both ends: two soft discs.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Palette::neutral());
    painter.drawEllipse(QRectF(14, 10, 76, 76));
    painter.setBrush(Palette::mossTint());
    painter.drawEllipse(QRectF(130, 10, 76, 76));
    Symbols::draw(painter, "externaldrive", QRectF(30, 26, 44, 44), Palette::soft());
    // The way across.
    painter.setBrush(Palette::moss());
    // The dots are at x = 98, 104, 110, 116 and 122, at the height of the discs' centres. The
    // arrow head follows from 123 to its tip at 128, just short of the right disc's edge at 130.
    for (int i = 0; i < 5; ++i) painter.drawEllipse(QPointF(98 + i * 6, 48), 1.6, 1.6);
    painter.setPen(QPen(Palette::moss(), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(123, 43), QPointF(128, 48), QPointF(123, 53)}));
    TrovMark::draw(painter, QRectF(146, 24, 44, 44), Palette::moss(), Palette::lamp(), 44);
    // The check disc, ringed in the ground so it stands off the mark.
    painter.setPen(QPen(Palette::ground(), 3));
    painter.setBrush(Palette::moss());
    painter.drawEllipse(QRectF(176, 54, 24, 24));
    // Centred in the disc: 182 + 6 and 176 + 12 are both 188 across, 60 + 6 and 54 + 12 both 66
    // down. It is drawn last, as it lies on top of the disc.
    Symbols::draw(painter, "checkmark", QRectF(182, 60, 12, 12), Palette::surface(), QFont::Bold);
  }
};

// The shell's place: the sheet drawn for the outcome on show.
class DonePlace : public QWidget {
 public:
  explicit DonePlace(AppModel& model) : model_(model) {
    layout_ = column(0);
    setLayout(layout_);
    watching_ = model_.ingestOutcome.subscribe([this](const auto&) { redraw(); });
    redraw();
  }

 private:
  void redraw() {
    const auto& outcome = model_.ingestOutcome.get();
    // When the outcome is cleared the last view stays up unchanged, as there is nothing to compute
    // a new one from.
    if (!outcome) return;
    std::error_code ec;
    // Tells whether the volume is still present. An empty path counts as absent, and with the
    // error code a failed lookup gives false instead of throwing.
    const bool there = !outcome->volume.empty() && std::filesystem::exists(outcome->volume, ec);
    auto sheet = Model::compute(*outcome, model_.settings().clientName, there);
    // An equal Sheet keeps the widgets already on screen. The test of view_ makes the first draw
    // go ahead whatever the default Sheet holds.
    if (view_ && sheet == shown_) return;
    shown_ = sheet;
    replaceShown(layout_, view_,
                 new IngestDoneView(sheet, [this, o = *outcome](Model::Action action) {
                   Model::act(ingestDonePorts(model_), o, action);
                 }));
    // The new view may be taller or shorter, so the window around it is fitted again.
    if (window()) window()->adjustSize();
  }

  AppModel& model_;
  QVBoxLayout* layout_;
  QWidget* view_ = nullptr;
  Model::Sheet shown_;
  // Declared last and so destroyed first, before the members its callback uses.
  Subscription watching_;
};

}  // namespace

QWidget* ingestDoneSheet(AppModel& model) {
  return model.ingestOutcome.get() ? new DonePlace(model) : nullptr;
}

IngestDoneView::IngestDoneView(const Model::Sheet& sheet, std::function<void(Model::Action)> act,
                               QWidget* parent)
    : QWidget(parent) {
  setFixedWidth(width);
  paintGround(*this, Palette::ground());
  auto* whole = column(0);
  setLayout(whole);

  auto* message = column(8);
  message->setContentsMargins(28, 24, 28, 18);
  if (!sheet.success) {
    auto* mark = new SymbolView("exclamationmark.circle", 34, Palette::rust());
    message->addWidget(mark, 0, Qt::AlignHCenter);
    message->addSpacing(4);
  } else {
    message->addWidget(new DonePicture, 0, Qt::AlignHCenter);
  }
  auto* title =
      new TextLabel(qs(sheet.title), Palette::heading(20, QFont::ExtraBold), Palette::ink());
  title->setObjectName(QStringLiteral("title"));
  title->setAlignment(Qt::AlignHCenter);
  message->addWidget(title);
  for (const auto& line : sheet.lines) {
    auto* text = new TextLabel(qs(line), Palette::body(13.5, QFont::Normal), Palette::soft());
    text->setAlignment(Qt::AlignHCenter);
    // All the lines share this name, so a search by name has to expect several.
    text->setObjectName(QStringLiteral("line"));
    message->addWidget(text);
  }
  if (sheet.badge) {
    message->addSpacing(6);
    message->addWidget(badge(), 0, Qt::AlignHCenter);
  }
  whole->addLayout(message);
  whole->addWidget(divider());

  auto* buttons = row(8);
  buttons->setContentsMargins(22, 14, 22, 14);
  buttons->addStretch(1);
  for (const auto& b : sheet.buttons) {
    // The two pills are different types, so both are turned into ButtonStyle to give the
    // conditional one type.
    ButtonStyle style =
        b.primary ? ButtonStyle(PrimaryPill{}) : ButtonStyle(SecondaryPill{.tint = Palette::ink()});
    auto* button = actionButton(
        qs(b.title), style,
        [act, action = b.action] {
          if (act) act(action);
        },
        b.enabled);
    buttons->addWidget(button);
    // Kept in the order shown, so that button() can find one by its action; it returns the first
    // match, or null if the sheet has no such button.
    buttons_.push_back({b.action, button});
    // Remembered for the Return key. If several buttons were primary, the last would be the one it
    // clicks.
    if (b.primary) primary_ = button;
  }
  whole->addLayout(buttons);
}

TrovButton* IngestDoneView::button(Model::Action action) const {
  for (const auto& [a, button] : buttons_)
    if (a == action) return button;
  return nullptr;
}

void IngestDoneView::keyPressEvent(QKeyEvent* event) {
  // Return is the main key and Enter the keypad's. Without a primary button both go on to QWidget
  // like any other key.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && primary_) {
    primary_->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace trov
