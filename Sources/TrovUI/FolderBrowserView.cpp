/*
 * Draws the folder picker: a trail of crumbs, a card with the folders or a message, and a row for
 * making a folder. The constructor makes the frame, the name field and the button once; draw()
 * replaces the trail and the card's content and updates the rest in place. Clicks and typing go to
 * FolderBrowserModel, and the Browser it publishes comes back to draw() through the subscription.
 * With a null model there is no subscription and the handlers do nothing.
 */
#include "TrovUI/FolderBrowserView.hpp"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "TrovDesign/Controls.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/ActivityParts.hpp"

namespace trov {

namespace {

using Model = FolderBrowserModel;

// A crumb's text: on one line while the trail has room, else wrapped to at
// most two lines of the room its crumb gets.
class CrumbText : public LinesLabel {
 public:
  CrumbText(const QString& text, const QFont& font, const QColor& color)
      : LinesLabel(text, font, color, 2) {}
  // Asks for the whole text on one line, with a pixel to spare, so a crumb wraps only when the
  // trail is short of room.
  QSize sizeHint() const override {
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 1, metrics.height()};
  }
  // Lets the layout squeeze a long crumb down to about four characters, but asks no more than a
  // short one needs. With an average character of 8, a crumb 100 wide may shrink to 32, while one
  // whose hint is 21 stays at 21.
  QSize minimumSizeHint() const override {
    const QFontMetrics metrics(font());
    return {std::min(sizeHint().width(), metrics.averageCharWidth() * 4), metrics.height()};
  }
};

// A crumb: bare text that takes clicks.
QAbstractButton* crumbButton(const QString& text, const QFont& font, const QColor& color) {
  auto* line = row(0);
  line->addWidget(new CrumbText(text, font, color));
  auto* button = new RowButton(line);
  button->setCursor(Qt::PointingHandCursor);
  // The text is in a label inside the button, not in the button's own text, so a screen reader
  // needs the name set here.
  button->setAccessibleName(text);
  return button;
}

RowButton* folderRow(const Model::Row& folder) {
  auto* line = row(8);
  line->setContentsMargins(14, 9, 14, 9);
  line->addWidget(new SymbolView("folder", 13, Palette::moss()));
  // The name takes the spare width, which keeps the chip and the arrow at the right edge, and is
  // shortened in the middle when it is too long.
  line->addWidget(
      new TextLabel(qs(folder.name), Palette::body(13, QFont::Normal), Palette::ink(), Fit::middle),
      1);
  if (folder.chip)
    line->addWidget(
        new Chip(qs(*folder.chip), folder.chipNeutral ? ChipTone::neutral : ChipTone::moss));
  line->addWidget(new SymbolView("chevron.right", 10, Palette::soft()));
  auto* button = new RowButton(line);
  button->setObjectName(qs(folder.name));
  button->setAccessibleName(qs(folder.name));
  button->setBottomLine(Palette::hairline(0.07));
  return button;
}

// The label takes the whole width and centres its own text, so a wrapping
// message gets the lines and the height it needs.
QWidget* centred(TextLabel* widget, int padding) {
  auto* holder = new QWidget;
  auto* layout = column(0);
  layout->setContentsMargins(padding, padding, padding, padding);
  widget->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  layout->addWidget(widget);
  // Takes the height left over, so a short message stays at the top of the card.
  layout->addStretch(1);
  holder->setLayout(layout);
  return holder;
}

}  // namespace

FolderBrowserView::FolderBrowserView(Model* model, const Model::Browser& browser, int height,
                                     bool prominent, QWidget* parent)
    : QWidget(parent), model_(model), prominent_(prominent) {
  auto* whole = column(10);
  setLayout(whole);
  trailHolder_ = column(0);
  whole->addLayout(trailHolder_);

  auto* inside = new QWidget;
  cardColumn_ = column(0);
  inside->setLayout(cardColumn_);
  auto* card = new Card(inside);
  // The height is the caller's and does not follow the content, so the sheet around it keeps its
  // size while listings of different lengths come and go.
  card->setFixedHeight(height);
  whole->addWidget(card);

  auto* make = row(8);
  name_ = new TrovField;
  name_->setObjectName(QStringLiteral("newFolderName"));
  name_->setPlaceholderText(QStringLiteral("New folder name"));
  make->addWidget(name_, 1);
  make_ = actionButton(QStringLiteral("New folder"), SecondaryPill{.tint = Palette::ink()}, [this] {
    if (model_) model_->makeFolder();
  });
  make_->setObjectName(QStringLiteral("newFolder"));
  make->addWidget(make_);
  whole->addLayout(make);

  connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (model_) model_->setNewName(text.toStdString());
  });
  connect(name_, &QLineEdit::returnPressed, this, [this] {
    if (model_) model_->makeFolder();
  });

  // The first draw needs the holders, the field and the button above, so it comes after them; the
  // subscription then takes over for later changes.
  draw(browser);
  if (model_) watching_ = model_->browser.subscribe([this](const Model::Browser& b) { draw(b); });
}

FolderBrowserView::~FolderBrowserView() = default;

void FolderBrowserView::draw(const Model::Browser& browser) {
  // The trail: the root crumb, then each component after a "›".
  // The trail fills the width, so that its crumbs wrap rather than run out.
  auto* trail = row(5);
  const QFont font =
      prominent_ ? Palette::heading(17, QFont::ExtraBold) : Palette::body(13, QFont::Normal);
  for (std::size_t i = 0; i < browser.trail.size(); ++i) {
    if (i > 0)
      trail->addWidget(new TextLabel(QStringLiteral("\u203A"), font, Palette::soft(), Fit::end), 0,
                       Qt::AlignTop);
    const auto& crumb = browser.trail[i];
    auto* button = crumbButton(qs(crumb.title), font, colour(crumb.tone));
    button->setObjectName(QStringLiteral("crumb%1").arg(i));
    // The index is captured, not the crumb. The root has a call of its own and the model counts
    // the others from 0, so in root, A, B a click on B has i = 2 and calls tapCrumb(1).
    connect(button, &QAbstractButton::clicked, this, [this, i] {
      if (!model_) return;
      if (i == 0)
        model_->tapRoot();
      else
        model_->tapCrumb(i - 1);
    });
    // Aligned to the top, so that when one crumb wraps to two lines the others stay level with its
    // first.
    trail->addWidget(button, 0, Qt::AlignTop);
  }
  trail->addStretch(1);
  replaceShown(trailHolder_, trail_, holding(trail));

  // Each case below sets this, and a new one has to as well, since it goes straight to
  // replaceShown.
  QWidget* listing = nullptr;
  switch (browser.listing) {
    case Model::Listing::loading: {
      auto* dots = new TextLabel(QStringLiteral("\u2026"), Palette::body(16, QFont::Bold),
                                 Palette::soft(), Fit::end);
      dots->setObjectName(QStringLiteral("loading"));
      listing = centred(dots, 20);
      break;
    }
    // An error and an empty folder share the layout and the model's message; only the colour tells
    // them apart.
    case Model::Listing::error:
    case Model::Listing::empty: {
      auto* text = new TextLabel(
          qs(browser.message), Palette::body(13, QFont::Normal),
          browser.listing == Model::Listing::error ? Palette::rustText() : Palette::soft());
      text->setObjectName(QStringLiteral("message"));
      listing = centred(text, 16);
      break;
    }
    case Model::Listing::rows: {
      auto* rows = new QWidget;
      auto* list = column(0);
      for (const auto& folder : browser.rows) {
        auto* button = folderRow(folder);
        // The name is copied because the rows belong to the Browser passed in, which may be gone
        // by the time of the click.
        connect(button, &QAbstractButton::clicked, this, [this, name = folder.name] {
          if (model_) model_->tapFolder(name);
        });
        list->addWidget(button);
      }
      // Keeps a few rows together at the top instead of spreading them over the card.
      list->addStretch(1);
      rows->setLayout(list);
      auto* scroll = clearScroll(rows);
      listing = scroll;
      break;
    }
  }
  replaceShown(cardColumn_, listing_, listing);

  // Leaves the field alone when it already holds this text, as after a keystroke, because setText
  // would move the caret to the end.
  if (name_->text().toStdString() != browser.newName) name_->setText(qs(browser.newName));
  make_->setText(qs(browser.makeTitle));
  make_->setEnabled(browser.canMake);
  // The title may have changed length, so the layout is told to ask for the button's size again.
  make_->updateGeometry();
}

}  // namespace trov
