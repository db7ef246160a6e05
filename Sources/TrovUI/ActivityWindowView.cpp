/*
 * Shows the Activity window in two stages: build() makes the lasting frame once, and draw() makes
 * the sidebar and the list anew from each Window value. Typing and clicks go to the model, and a
 * changed window comes back through the subscription to draw(). The search field, range menu and
 * copy button stay outside the remade parts, so they keep their focus and state across redraws.
 * build() has to run before draw(), which uses the pointers it sets. A view made without a model
 * has a null model_, which the handlers check before they call it.
 */
#include "TrovUI/ActivityWindowView.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <memory>

#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/ActivityHistoryRow.hpp"
#include "TrovUI/ActivityParts.hpp"

namespace trov {

namespace {

using Model = ActivityWindowModel;

// A colour laid over another at an opacity, as one opaque colour.
QColor over(const QColor& top, double opacity, const QColor& below) {
  // The cast cuts off the fraction, so the added 0.5 rounds to the nearest value: 100 over 201 at
  // 0.5 is 150.5 and becomes 151.
  auto mix = [&](int a, int b) { return static_cast<int>(a * opacity + b * (1 - opacity) + 0.5); };
  return QColor(mix(top.red(), below.red()), mix(top.green(), below.green()),
                mix(top.blue(), below.blue()));
}

// The margins given here replace those the layout had. The holder has no parent yet; the layout it
// is added to gives it one.
QWidget* padded(QLayout* layout, int left, int top, int right, int bottom) {
  auto* holder = new QWidget;
  layout->setContentsMargins(left, top, right, bottom);
  holder->setLayout(layout);
  return holder;
}

QFrame* verticalLine() {
  auto* line = divider();
  // setFixedHeight sets the minimum as well as the maximum, so the next call takes the minimum
  // back to 0. Without that the line would demand the greatest height Qt allows; with it, the line
  // just follows the height of its row.
  line->setFixedHeight(QWIDGETSIZE_MAX);
  line->setMinimumHeight(0);
  line->setFixedWidth(1);
  return line;
}

// The search box: a white rounded field with its symbol and clear button.
class SearchBox : public QWidget {
 public:
  SearchBox() { setFixedHeight(30); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Palette::hairline(0.18), 1));
    painter.setBrush(Palette::surface());
    // A one-pixel pen is centred on the path, so the half-pixel inset puts the border on whole
    // pixels inside the widget; otherwise half of it would be cut off at the edges.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

// The text at a row's end, at its natural width.
QLabel* trailingText(const std::string& text) {
  auto* label =
      new TextLabel(qs(text), Palette::body(12, QFont::Normal), Palette::soft(), Fit::end);
  // With a fixed width the label neither shrinks nor grows, so the texts in the middle of the row
  // give way in a narrow window.
  label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  return label;
}

QWidget* dayHeader(const std::string& title) {
  QFont font = Palette::eyebrow();
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  auto* label = new TextLabel(qs(title).toUpper(), font, Palette::soft(), Fit::end);
  auto* line = row(0);
  line->addWidget(label);
  return padded(line, 16, 16, 16, 6);
}

QWidget* goingRow(const Model::GoingRow& going) {
  auto* line = row(11);
  line->setAlignment(Qt::AlignTop);
  line->addWidget(new SymbolView(going.symbol, 12, colour(going.symbolTone), QFont::Medium, 18), 0,
                  Qt::AlignTop);
  auto* texts = column(3);
  texts->addWidget(
      new TextLabel(qs(going.title), Palette::body(13.5, QFont::Normal), Palette::ink()));
  texts->addWidget(
      new TextLabel(qs(going.detail), Palette::body(12, QFont::Normal), Palette::soft(), Fit::end));
  // The test is for a fraction being there, not for its size: a transfer at 0 still gets an empty
  // meter, and one with no fraction gets none.
  if (going.fraction) {
    // The meter stops at 320; the room after it stays in its own row, so
    // the column (and the time at the row's end) still takes the whole width.
    auto* meter = new Meter(*going.fraction, 5);
    meter->setMaximumWidth(320);
    auto* bar = row(0);
    bar->addWidget(meter, 1);
    bar->addStretch(0);
    texts->addLayout(bar);
  }
  line->addLayout(texts, 1);
  if (!going.timeLeft.empty()) line->addWidget(trailingText(going.timeLeft), 0, Qt::AlignTop);
  return padded(line, 16, 8, 16, 8);
}

// The model may be null, as in a view drawn once from a Window, so both handlers test it at the
// click.
QWidget* problemRow(const Model::ProblemRow& problem, Model* model) {
  auto* line = row(11);
  line->setAlignment(Qt::AlignTop);
  line->addWidget(new SymbolView("folder", 12, Palette::rust(), QFont::Normal, 18), 0,
                  Qt::AlignTop);
  auto* texts = column(4);
  texts->addWidget(new TextLabel(qs(problem.name), Palette::body(13.5, QFont::Normal),
                                 Palette::ink(), Fit::middle));
  texts->addWidget(
      new TextLabel(qs(problem.reason), Palette::body(12.5, QFont::Normal), Palette::soft()));
  auto* buttons = row(6);
  // The handlers keep their own copies of the operation and its path, because the problem passed
  // in is only sure to exist during this call and the click comes later.
  const SyncOp op = problem.op;
  buttons->addWidget(
      actionButton(QStringLiteral("Try again"), PrimaryPill{.small = true}, [model, op] {
        if (model) model->tryAgain(op);
      }));
  buttons->addWidget(actionButton(QStringLiteral("Show in Files"),
                                  SecondaryPill{.tint = Palette::ink(), .small = true},
                                  [model, path = op.path] {
                                    if (model) model->show(path);
                                  }));
  buttons->addStretch(1);
  texts->addLayout(buttons);
  line->addLayout(texts, 1);
  line->addWidget(trailingText(problem.time), 0, Qt::AlignTop);
  return padded(line, 16, 8, 16, 8);
}

// One sidebar entry, used for the views and the kinds alike. Selection shows twice, in the heavier
// title and in the tinted fill.
RowButton* navRow(const Model::NavRow& nav, Model* model) {
  auto* line = row(0);
  line->setContentsMargins(8, 6, 8, 6);
  line->addWidget(new TextLabel(qs(nav.title),
                                Palette::body(13, nav.selected ? QFont::DemiBold : QFont::Normal),
                                Palette::ink(), Fit::end));
  line->addStretch(1);
  // A count of 0 leaves the place empty. The stretch before it pushes a count that is shown to the
  // right edge.
  if (nav.count >= 1) {
    QFont font = Palette::body(11.5, nav.alert ? QFont::DemiBold : QFont::Normal);
    line->addWidget(new TextLabel(qs(nav.countText), font,
                                  nav.alert ? Palette::rust() : Palette::soft(), Fit::end));
  }
  // The line is complete by now, so the button takes over its labels in one go and makes them let
  // clicks through.
  auto* button = new RowButton(line);
  button->setObjectName(qs(nav.title));
  if (nav.selected) button->setFill(Palette::mossTint(), 7);
  QObject::connect(button, &QAbstractButton::clicked, button, [model, filter = nav.filter] {
    if (model) model->choose(filter);
  });
  return button;
}

}  // namespace

// ModelPlace owns the model and deletes the view before it, so the view's raw pointer and its
// subscription never outlast the model. The returned widget has no parent, so the caller has to
// place or delete it.
QWidget* activityWindow(AppModel& model) {
  return new ModelPlace<Model, ActivityWindowView>(activityWindowPorts(model));
}

// model_ stays null and nothing is subscribed, so later changes reach this view only through a
// direct call to draw().
ActivityWindowView::ActivityWindowView(const Model::Window& window, QWidget* parent)
    : QWidget(parent) {
  build();
  draw(window);
}

// The model is borrowed: it has to outlive the view, which does not delete it.
ActivityWindowView::ActivityWindowView(Model& model, QWidget* parent)
    : QWidget(parent), model_(&model) {
  build();
  draw(model.window.get());
  // The draw above fills the window without waiting for a first change. The handler holds a bare
  // pointer to this view, so the subscription is kept in a member and goes when the view goes.
  watching_ = model.window.subscribe([this](const Model::Window& window) { draw(window); });
}

ActivityWindowView::~ActivityWindowView() = default;

void ActivityWindowView::build() {
  setMinimumSize(720, 480);
  auto* whole = row(0);
  setLayout(whole);

  auto* sideGround = new QWidget;
  sideGround->setFixedWidth(210);
  paintGround(*sideGround, over(Palette::neutral(), 0.55, Palette::ground()));
  // Left empty here; draw() puts the current sidebar into it and replaces that one on the next
  // change.
  sideHolder_ = column(0);
  sideGround->setLayout(sideHolder_);
  whole->addWidget(sideGround);
  whole->addWidget(verticalLine());

  auto* main = new QWidget;
  paintGround(*main, Palette::ground());
  auto* mainColumn = column(0);
  main->setLayout(mainColumn);
  whole->addWidget(main, 1);

  buildTools(mainColumn);
  scroll_ = new QScrollArea;
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  paintGround(*scroll_->viewport(), Palette::ground());
  mainColumn->addWidget(scroll_, 1);
  mainColumn->addWidget(divider());
  buildFoot(mainColumn);
}

// The tools over the list: the search box and the range menu.
void ActivityWindowView::buildTools(QVBoxLayout* mainColumn) {
  auto* tools = row(8);
  tools->addWidget(buildSearchBox(), 1);
  tools->addWidget(buildRangeMenu());
  mainColumn->addWidget(padded(tools, 16, 12, 16, 12));
  mainColumn->addWidget(divider());
}

QWidget* ActivityWindowView::buildSearchBox() {
  auto* box = new SearchBox;
  auto* boxLine = row(6);
  boxLine->setContentsMargins(10, 0, 10, 0);
  boxLine->addWidget(new SymbolView("magnifyingglass", 12, Palette::soft()));
  search_ = new QLineEdit;
  search_->setObjectName(QStringLiteral("search"));
  search_->setFrame(false);
  search_->setPlaceholderText(QStringLiteral("Find a file, folder or word"));
  search_->setFont(Palette::body(13, QFont::Normal));
  search_->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; }"));
  boxLine->addWidget(search_, 1);
  clear_ = new QToolButton;
  clear_->setObjectName(QStringLiteral("clearSearch"));
  clear_->setAutoRaise(true);
  clear_->setIcon(
      QIcon(Symbols::pixmap("xmark.circle.fill", 12, Palette::soft(), QFont::Normal, 2.0)));
  clear_->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
  boxLine->addWidget(clear_);
  box->setLayout(boxLine);
  // textEdited comes only from the user's editing, not from setText. draw() can therefore write
  // the needle into the field without sending it back to the model; textChanged would make that a
  // loop.
  connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
    if (model_) model_->setNeedle(text.toStdString());
  });
  connect(clear_, &QToolButton::clicked, this, [this] {
    // clear() does not emit textEdited either, so the model has to be told of the empty needle
    // separately.
    search_->clear();
    if (model_) model_->setNeedle("");
  });
  return box;
}

QWidget* ActivityWindowView::buildRangeMenu() {
  range_ = new QToolButton;
  range_->setObjectName(QStringLiteral("range"));
  range_->setPopupMode(QToolButton::InstantPopup);
  range_->setFont(Palette::body(12, QFont::Medium));
  range_->setFixedHeight(28);
  // The border colour is written with HexArgb to keep its alpha, which the plain name() used for
  // the text colour drops.
  range_->setStyleSheet(
      QStringLiteral("QToolButton { background: white; border: 1px solid %1; "
                     "border-radius: 14px; padding: 0 12px; color: %2; }"
                     "QToolButton::menu-indicator { image: none; width: 0; }")
          .arg(Palette::hairline(0.2).name(QColor::HexArgb), Palette::ink().name()));
  // setMenu does not take ownership, so the parent given here is what deletes the menu along with
  // the button.
  auto* menu = new QMenu(range_);
  for (ActivityRange range : allActivityRanges) {
    QAction* action = menu->addAction(qs(std::string(rawValue(range))));
    connect(action, &QAction::triggered, this, [this, range] {
      if (model_) model_->setRange(range);
    });
  }
  range_->setMenu(menu);
  return range_;
}

void ActivityWindowView::buildFoot(QVBoxLayout* mainColumn) {
  auto* foot = row(8);
  foot->addWidget(
      new TextLabel(Model::keptNote, Palette::body(12, QFont::Normal), Palette::soft(), Fit::end));
  foot->addStretch(1);
  // This title stands only until the first draw(), which sets the model's copyTitle. The object
  // name stays the same whatever the title says.
  copy_ = actionButton(QStringLiteral("Copy details for support"),
                       SecondaryPill{.tint = Palette::ink(), .small = true}, [this] {
                         if (model_) model_->copySupportDetails();
                       });
  copy_->setObjectName(QStringLiteral("copy"));
  foot->addWidget(copy_);
  mainColumn->addWidget(padded(foot, 16, 10, 16, 10));
}

// Makes a complete new sidebar on each call and changes nothing in the old one; draw() does the
// exchange. The entries carry model_ as it is now, null included.
QWidget* ActivityWindowView::sidebar(const Model::Window& window) {
  auto* side = column(2);
  side->setContentsMargins(10, 0, 10, 0);

  auto* header = row(9);
  header->setAlignment(Qt::AlignTop);
  header->addWidget(new TrovMark(Palette::moss(), Palette::lamp(), 24), 0, Qt::AlignTop);
  auto* names = column(2);
  names->addWidget(new TextLabel(qs(window.name), Palette::heading(13.5, QFont::ExtraBold),
                                 Palette::ink(), Fit::end));
  auto* state = row(5);
  state->addWidget(new Dot(colour(window.stateTone), 6), 0, Qt::AlignVCenter);
  auto* stateLine = new TextLabel(qs(window.stateLine), Palette::body(11.5, QFont::Normal),
                                  Palette::soft(), Fit::end);
  stateLine->setObjectName(QStringLiteral("stateLine"));
  state->addWidget(stateLine, 1);
  names->addLayout(state);
  header->addLayout(names, 1);
  side->addWidget(padded(header, 8, 14, 8, 14));

  for (const auto& nav : window.views) side->addWidget(navRow(nav, model_));
  auto* kinds = new Eyebrow(QStringLiteral("Kinds"));
  QFont font = kinds->font();
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  kinds->setFont(font);
  auto* caption = row(0);
  caption->addWidget(kinds);
  side->addWidget(padded(caption, 8, 14, 8, 4));
  for (const auto& nav : window.kinds) side->addWidget(navRow(nav, model_));
  // Takes up the spare height, so the entries stay packed at the top.
  side->addStretch(1);

  auto* holder = new QWidget;
  holder->setLayout(side);
  return holder;
}

// Makes the whole scrolled content: live sections first, then the days in the order the model
// gives them. An empty section loses its header too. The rows are not reused between draws, so
// state held in a row, such as the pointer being over it, starts afresh.
QWidget* ActivityWindowView::list(const Model::Window& window) {
  auto* rows = column(0);
  rows->setContentsMargins(0, 0, 0, 12);
  if (!window.going.empty()) {
    rows->addWidget(dayHeader("Going now"));
    for (const auto& going : window.going) rows->addWidget(goingRow(going));
  }
  if (!window.problems.empty()) {
    rows->addWidget(dayHeader("Needs a look"));
    for (const auto& problem : window.problems) rows->addWidget(problemRow(problem, model_));
  }
  for (const auto& day : window.days) {
    rows->addWidget(dayHeader(day.title));
    for (const auto& entry : day.rows)
      rows->addWidget(new HistoryRowView(entry, [model = model_](const std::string& folder) {
        if (model) model->show(folder);
      }));
  }
  if (window.showMore) {
    auto* more = row(0);
    auto* button = actionButton(QStringLiteral("Show more"),
                                SecondaryPill{.tint = Palette::ink(), .small = true}, [this] {
                                  if (model_) model_->showMore();
                                });
    button->setObjectName(QStringLiteral("showMore"));
    more->addWidget(button);
    more->addStretch(1);
    rows->addWidget(padded(more, 16, 12, 16, 0));
  }
  // The model decides when this line appears; the list does not work it out from the empty
  // sections.
  if (window.emptyLine) {
    auto* empty = row(0);
    auto* label =
        new TextLabel(qs(*window.emptyLine), Palette::body(13, QFont::Normal), Palette::soft());
    label->setObjectName(QStringLiteral("emptyLine"));
    empty->addWidget(label);
    rows->addWidget(padded(empty, 16, 24, 16, 0));
  }
  // The scroll area stretches its content to the viewport's height, and this keeps a short list at
  // the top instead of spreading its rows.
  rows->addStretch(1);
  auto* holder = new QWidget;
  paintGround(*holder, Palette::ground());
  holder->setLayout(rows);
  return holder;
}

void ActivityWindowView::draw(const Model::Window& window) {
  replaceShown(sideHolder_, side_, sidebar(window));

  // The position is read before the old list goes and set again on the new one, so a redraw does
  // not throw the reader back to the top. The scroll bar clamps the value: 900 on a bar that now
  // ends at 600 becomes 600.
  const int at = scroll_->verticalScrollBar() ? scroll_->verticalScrollBar()->value() : 0;
  // A click on a button in the old list can lead through the model straight back here. deleteLater
  // leaves that button alive until its own signal has returned; deleting at once would destroy it
  // in the middle of the call.
  if (QWidget* old = scroll_->takeWidget()) old->deleteLater();
  scroll_->setWidget(list(window));
  scroll_->verticalScrollBar()->setValue(at);

  // Text that already matches is left alone, because setText moves the cursor to the end and drops
  // the selection, which would disturb someone typing in the middle of a word.
  if (search_->text().toStdString() != window.needle) search_->setText(qs(window.needle));
  clear_->setVisible(!window.needle.empty());
  range_->setText(qs(window.rangeTitle));
  copy_->setText(qs(window.copyTitle));
  // The new title may need another width, so the foot's layout is asked to measure the button
  // again.
  copy_->updateGeometry();
}

// Qt also sends show events when a minimised window comes back, so appeared() can be called more
// than once in a view's life.
void ActivityWindowView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (model_) model_->appeared();
}

// The counterpart of showEvent(): it lets the model know that the view is no longer on show.
void ActivityWindowView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (model_) model_->disappeared();
}

}  // namespace trov
