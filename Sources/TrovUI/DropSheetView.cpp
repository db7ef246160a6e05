/*
 * Lays out the sheet that asks where a drop should go, then keeps it in step with DropSheetModel.
 * build() makes the lasting widgets once; draw() sets the texts and makes the tag chips,
 * suggestions and switches anew for each Sheet. Typing and clicks go to the model, and the Sheet
 * it publishes comes back to draw() through the subscription. Without a model the same widgets
 * show the values given and the handlers do nothing.
 */
#include "TrovUI/DropSheetView.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QVBoxLayout>

#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/ActivityParts.hpp"
#include "TrovUI/FolderBrowserView.hpp"

namespace trov {

namespace {

using Model = DropSheetModel;

// A chosen tag: its text and a cross on a moss capsule; a click removes it.
RowButton* tagChip(const std::string& tag) {
  auto* line = row(4);
  line->setContentsMargins(10, 3, 10, 3);
  line->addWidget(
      new TextLabel(qs(tag), Palette::body(12, QFont::Medium), Palette::mossText(), Fit::end));
  line->addWidget(new SymbolView("xmark", 8, Palette::mossText()));
  auto* chip = new RowButton(line);
  chip->setObjectName(QStringLiteral("tag:") + qs(tag));
  // Half the height as the corner radius makes the ends round. The height is asked for after the
  // row is in the button, as it depends on the row's text and margins.
  chip->setFill(Palette::mossTint(), chip->sizeHint().height() / 2.0);
  return chip;
}

// Empties a layout but for `keep`. It goes from the last item to the first, so taking one out does
// not shift those still to visit: with three items it looks at 2, 1 and 0.
void clear(QLayout* layout, QWidget* keep = nullptr) {
  for (int i = layout->count() - 1; i >= 0; --i) {
    QLayoutItem* item = layout->itemAt(i);
    if (keep && item->widget() == keep) continue;
    layout->takeAt(i);
    // Nested rows, such as those around the switches, are emptied first, as deleting a layout does
    // not delete the widgets it placed.
    if (item->layout()) clear(item->layout());
    if (QWidget* gone = item->widget()) {
      // Out of the sheet now; deleted later, as it may be the switch whose
      // signal is redrawing the sheet.
      gone->hide();
      gone->setParent(nullptr);
      gone->deleteLater();
    }
    // For a widget this frees just the layout's wrapper; for a nested row the item is the layout
    // itself.
    delete item;
  }
}

}  // namespace

QWidget* dropSheet(AppModel& model) {
  const auto& drop = model.pendingDrop.get();
  return drop ? new ModelPlace<Model, DropSheetView>(dropSheetPorts(model), *drop) : nullptr;
}

DropSheetView::DropSheetView(const Model::Sheet& sheet, const FolderBrowserModel::Browser& browser,
                             QWidget* parent)
    : QWidget(parent) {
  // model_ keeps its null default here, which is why the handlers set up in build() test it.
  build(browser);
  draw(sheet);
}

DropSheetView::DropSheetView(Model& model, QWidget* parent) : QWidget(parent), model_(&model) {
  // build() must come first, since draw() writes to the widgets it makes. It also reads model_,
  // which the initializer list has already set.
  build(model.browser().browser.get());
  draw(model.sheet.get());
  watching_ = model.sheet.subscribe([this](const Model::Sheet& sheet) { draw(sheet); });
  // Loading starts last: by now the folder browser has subscribed to its model, so a listing
  // published from here on reaches the screen.
  model.browser().load();
}

DropSheetView::~DropSheetView() = default;

void DropSheetView::build(const FolderBrowserModel::Browser& browser) {
  setFixedWidth(width);
  paintGround(*this, Palette::ground());
  auto* whole = column(14);
  whole->setContentsMargins(24, 24, 24, 24);
  setLayout(whole);

  auto* header = column(4);
  QFont titleFont = Palette::heading(20, QFont::ExtraBold);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.5);
  header->addWidget(
      new TextLabel(QStringLiteral("Where should this go?"), titleFont, Palette::ink(), Fit::end));
  auto* facts = row(6);
  summary_ = new TextLabel(QString(), Palette::mono(12, QFont::Normal), Palette::soft(), Fit::end);
  summary_->setObjectName(QStringLiteral("summary"));
  facts->addWidget(summary_);
  facts->addWidget(new TextLabel(QStringLiteral("\u00B7"), Palette::body(12, QFont::Normal),
                                 Palette::soft(), Fit::end));
  source_ = new TextLabel(QString(), Palette::body(12, QFont::Normal), Palette::soft(), Fit::end);
  facts->addWidget(source_, 1);
  header->addLayout(facts);
  whole->addLayout(header);

  browser_ = new FolderBrowserView(model_ ? &model_->browser() : nullptr, browser, 200, true);
  whole->addWidget(browser_);

  // The tags sit in a widget of their own because draw() hides the whole part at once, which a
  // bare layout does not offer. The suggestions under the field are wrapped for the same reason.
  tags_ = new QWidget;
  tagsColumn_ = column(6);
  tags_->setLayout(tagsColumn_);
  tagsColumn_->addWidget(
      new TextLabel(QStringLiteral("Tags"), Palette::body(12, QFont::Medium), Palette::ink()));
  tagField_ = new TrovField;
  tagField_->setObjectName(QStringLiteral("tagField"));
  tagField_->setPlaceholderText(QStringLiteral("Add a tag"));
  connect(tagField_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (model_) model_->setTagText(text.toStdString());
  });
  connect(tagField_, &QLineEdit::returnPressed, this, [this] {
    if (model_) model_->addTag();
  });
  // The field stays put (it keeps its focus while the chips before it and
  // the suggestions under it are drawn afresh).
  chips_ = row(6);
  chips_->addWidget(tagField_, 1);
  tagsColumn_->addLayout(chips_);
  suggestions_ = new QWidget;
  // draw() casts this layout to QHBoxLayout to add a stretch, so it has to stay a row.
  suggestions_->setLayout(row(6));
  tagsColumn_->addWidget(suggestions_);
  whole->addWidget(tags_);

  toggleRows_ = new QWidget;
  toggles_ = column(8);
  toggleRows_->setLayout(toggles_);
  whole->addWidget(toggleRows_);
  whole->addWidget(divider());

  auto* buttons = row(8);
  buttons->addStretch(1);
  notNow_ = actionButton(QStringLiteral("Not now"), SecondaryPill{.tint = Palette::ink()}, [this] {
    if (model_) model_->cancel();
  });
  notNow_->setObjectName(QStringLiteral("notNow"));
  put_ = actionButton(QStringLiteral("Put in the trov"), PrimaryPill{}, [this] {
    if (model_) model_->confirm();
  });
  put_->setObjectName(QStringLiteral("put"));
  buttons->addWidget(notNow_);
  buttons->addWidget(put_);
  whole->addLayout(buttons);
}

void DropSheetView::keyPressEvent(QKeyEvent* event) {
  // Escape answers "Not now", before the dialog around the sheet sees it.
  if (event->key() == Qt::Key_Escape) {
    // Escape goes through the button, so both give the same answer. The key counts as handled even
    // when there is no model to cancel.
    notNow_->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void DropSheetView::draw(const Model::Sheet& sheet) {
  summary_->setText(qs(sheet.summary));
  source_->setText(qs(sheet.source));
  // Rebuilt parts: the chips with the field after them, the suggestions and
  // the switches.
  tags_->setVisible(sheet.showTags);
  // Only the field is left, at index 0, and the chips go in before it: with two tags they take 0
  // and 1 and the field ends up at 2.
  clear(chips_, tagField_);
  int at = 0;
  for (const auto& tag : sheet.chosenTags) {
    auto* chip = tagChip(tag);
    // The tag is copied into the handler, as the sheet is only a reference and may be gone when
    // the chip is clicked.
    connect(chip, &QAbstractButton::clicked, this, [this, tag] {
      if (model_) model_->removeTag(tag);
    });
    chips_->insertWidget(at++, chip);
  }
  clear(suggestions_->layout());
  for (const auto& tag : sheet.suggestions)
    suggestions_->layout()->addWidget(
        actionButton(qs(tag), SecondaryPill{.tint = Palette::ink(), .small = true}, [this, tag] {
          if (model_) model_->pickSuggestion(tag);
        }));
  // clear() took the old stretch out with the buttons, so it is added again at each draw to keep
  // them to the left.
  static_cast<QHBoxLayout*>(suggestions_->layout())->addStretch(1);
  suggestions_->setVisible(!sheet.suggestions.empty());
  // The model's text is written only when it differs. The draw may be the answer to a keystroke,
  // and setting the same text would throw the caret to the end.
  if (tagField_->text().toStdString() != sheet.tagText) tagField_->setText(qs(sheet.tagText));

  clear(toggles_);
  for (const auto& toggle : sheet.toggles) {
    auto* box = new SwitchToggle(qs(toggle.label), Palette::body(12, QFont::Normal));
    // Set before the signal is connected, so that showing the model's own value is not sent back
    // to it as a click.
    box->setChecked(toggle.on);
    connect(box, &QAbstractButton::toggled, this, [this, which = toggle.which](bool on) {
      if (model_) model_->set(which, on);
    });
    auto* line = row(0);
    line->addWidget(box);
    line->addStretch(1);
    toggles_->addLayout(line);
  }
}

}  // namespace trov
