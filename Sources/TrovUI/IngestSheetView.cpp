/*
 * Builds the sheet's lasting frame once in build() and refreshes it from a Sheet value in draw().
 * With a model attached, a click calls the model, and the Sheet it publishes comes back through
 * the subscription into draw(), so the choices are kept in the model and not in the page widgets.
 * draw() writes into widgets that build() makes, so build() has to run first. The What and Check
 * pages are made anew on a draw, while the Where page with its folder browser lives as long as the
 * view and is shown or hidden.
 */
#include "TrovUI/IngestSheetView.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <memory>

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

using Model = IngestSheetModel;
using Step = Model::Step;

// The open chevron between the step labels.
class Chevron : public QWidget {
 public:
  // The stroke is 1.4 wide and turns a right angle at (4, 4), so its mitred tip reaches about one
  // pixel further, to x = 4.99; a width of 5 just holds it.
  Chevron() { setFixedSize(5, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(Palette::faded(Palette::soft(), 0.7), 1.4, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    painter.setPen(pen);
    QPainterPath path;
    path.moveTo(0, 0);
    path.lineTo(4, 4);
    path.lineTo(0, 8);
    painter.drawPath(path);
  }
};

QLabel* stepLabel(const QString& text, bool current) {
  QFont font = Palette::body(11, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.3);
  return new TextLabel(text.toUpper(), font,
                       current ? Palette::moss() : Palette::faded(Palette::soft(), 0.7), Fit::end);
}

RoundedBox* cardBox() {
  return new RoundedBox(10, Palette::surface(), Palette::hairline(0.15));
}

// The tick is a picture taken from tick.on, not a checked state of the button, so a click changes
// what is seen once the model publishes a new sheet and the page is rebuilt. The object name is
// the entry's name; a caller may set another afterwards, as the row for everything does.
RowButton* tickRow(const Model::TickRow& tick, bool bold, bool indent) {
  auto* line = row(9);
  line->setContentsMargins(12, 8, 12, 8);
  if (indent) line->addSpacing(14);
  line->addWidget(new SymbolView(tick.on ? "checkmark.square.fill" : "square", 14,
                                 tick.on ? Palette::moss() : Palette::soft()));
  if (indent) line->addWidget(new SymbolView(tick.folder ? "folder" : "doc", 12, Palette::soft()));
  line->addWidget(
      new TextLabel(qs(tick.name), Palette::body(13, bold ? QFont::DemiBold : QFont::Normal),
                    Palette::ink(), Fit::middle),
      1);
  line->addWidget(
      new TextLabel(qs(tick.size), Palette::mono(11.5, QFont::Normal), Palette::soft(), Fit::end));
  auto* button = new RowButton(line);
  button->setObjectName(qs(tick.name));
  return button;
}

QWidget* fact(const Model::Fact& f) {
  auto* line = row(10);
  line->setContentsMargins(14, 10, 14, 10);
  line->setAlignment(Qt::AlignTop);
  QFont labelFont = Palette::mono(10.5, QFont::Normal);
  labelFont.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  auto* label = new TextLabel(qs(f.label).toUpper(), labelFont, Palette::soft(), Fit::end);
  label->setFixedWidth(96);
  line->addWidget(label, 0, Qt::AlignTop);
  // good has three states: unset gives the plain ink colour, true the moss one and false the rust
  // one. Unset is tested first because *f.good may not be read without a value.
  const QColor tone = !f.good   ? Palette::ink()
                      : *f.good ? Palette::mossText()
                                : Palette::rustText();
  auto* value = new TextLabel(qs(f.value), Palette::body(13, QFont::Normal), tone);
  value->setObjectName(QStringLiteral("fact:") + qs(f.label));
  line->addWidget(value, 1);
  auto* holder = new QWidget;
  holder->setLayout(line);
  return holder;
}

}  // namespace

QWidget* ingestSheet(AppModel& model) {
  const auto& draft = model.pendingIngest.get();
  return draft ? new ModelPlace<Model, IngestSheetView>(ingestSheetPorts(model), *draft) : nullptr;
}

IngestSheetView::IngestSheetView(const Model::Sheet& sheet,
                                 const FolderBrowserModel::Browser& browser, QWidget* parent)
    : QWidget(parent) {
  // model_ is still null here, so the click handlers find nothing to call and showEvent() loads
  // nothing.
  build(browser);
  draw(sheet);
}

// model_ is set before the body runs because build() hands the model's browser to the
// FolderBrowserView. The view keeps a bare pointer, so the model has to outlive it. The current
// sheet is drawn by hand, and the subscription then brings later ones.
IngestSheetView::IngestSheetView(Model& model, QWidget* parent) : QWidget(parent), model_(&model) {
  build(model.browser().browser.get());
  draw(model.sheet.get());
  watching_ = model.sheet.subscribe([this](const Model::Sheet& sheet) { draw(sheet); });
}

IngestSheetView::~IngestSheetView() = default;

void IngestSheetView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!model_ || loaded_) return;
  // Qt sends a show event each time the widget is shown, so the flag limits loading to the first.
  // It is set before the calls so that a show event arriving during load() does not start a second
  // one.
  loaded_ = true;
  model_->load();
  model_->browser().load();
}

// Makes the widgets that stay for the life of the view, from top to bottom: header, content,
// divider, footer. Texts that depend on the sheet start empty or provisional and are filled by
// draw(), which both constructors call straight after.
void IngestSheetView::build(const FolderBrowserModel::Browser& browser) {
  setFixedWidth(width);
  paintGround(*this, Palette::ground());
  auto* whole = column(0);
  setLayout(whole);

  header_ = column(4);
  header_->setContentsMargins(22, 18, 22, 10);
  title_ =
      new TextLabel(QString(), Palette::heading(19, QFont::ExtraBold), Palette::ink(), Fit::end);
  title_->setObjectName(QStringLiteral("title"));
  subtitle_ = new TextLabel(QString(), Palette::body(13, QFont::Normal), Palette::soft());
  header_->addWidget(title_);
  header_->addWidget(subtitle_);
  whole->addLayout(header_);

  content_ = column(0);
  content_->setContentsMargins(22, 0, 22, 14);
  whole->addLayout(content_);

  place_ = new QWidget;
  placeColumn_ = column(10);
  place_->setLayout(placeColumn_);
  browser_ = new FolderBrowserView(model_ ? &model_->browser() : nullptr, browser, 240, true);
  placeColumn_->addWidget(browser_);
  destination_ = new QLabel;
  destination_->setObjectName(QStringLiteral("destination"));
  destination_->setTextFormat(Qt::RichText);
  destination_->setWordWrap(true);
  destination_->setFont(Palette::body(12, QFont::Normal));
  paintText(*destination_, Palette::soft());
  placeColumn_->addWidget(destination_);
  content_->addWidget(place_);

  whole->addWidget(divider());
  auto* footer = row(8);
  footer->setContentsMargins(22, 14, 22, 14);
  error_ = new LinesLabel(QString(), Palette::body(12, QFont::Normal), Palette::rustText(), 2);
  error_->setObjectName(QStringLiteral("error"));
  footer->addWidget(error_, 10);
  footer->addStretch(1);
  // The labels here are placeholders: draw() puts in sheet.back and sheet.forward for the step on
  // show. What going back or on means in a step is left to the model.
  back_ = actionButton(QStringLiteral("Cancel"), SecondaryPill{.tint = Palette::ink()}, [this] {
    if (model_) model_->back();
  });
  back_->setObjectName(QStringLiteral("back"));
  forward_ = actionButton(QStringLiteral("Next"), PrimaryPill{}, [this] {
    if (model_) model_->next();
  });
  forward_->setObjectName(QStringLiteral("forward"));
  footer->addWidget(back_);
  footer->addWidget(forward_);
  whole->addLayout(footer);
}

void IngestSheetView::keyPressEvent(QKeyEvent* event) {
  // Escape is the back button; Return the forward one while it is enabled.
  if (event->key() == Qt::Key_Escape) {
    back_->click();
    event->accept();
    return;
  }
  // Return in a text field is the field's own (the new folder's name).
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // When a line edit has the focus the key falls through to QWidget, which leaves it unaccepted.
  // Otherwise it is accepted even while the forward button is disabled, so it does not travel on
  // to the parent.
  if (enter && !qobject_cast<QLineEdit*>(focusWidget())) {
    if (forward_->isEnabled()) forward_->click();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

QWidget* IngestSheetView::whatPage(const Model::Sheet& sheet) {
  auto* page = new QWidget;
  auto* col = column(10);
  page->setLayout(col);

  auto* drive = cardBox();
  auto* driveLine = row(12);
  driveLine->setContentsMargins(12, 12, 12, 12);
  driveLine->addWidget(new SymbolView("externaldrive", 22, Palette::ink()));
  auto* names = column(2);
  names->addWidget(new TextLabel(qs(sheet.driveName), Palette::body(14, QFont::DemiBold),
                                 Palette::ink(), Fit::end));
  auto* line = new TextLabel(qs(sheet.driveLine), Palette::body(12, QFont::Normal), Palette::soft(),
                             Fit::end);
  line->setObjectName(QStringLiteral("driveLine"));
  names->addWidget(line);
  driveLine->addLayout(names, 1);
  drive->setLayout(driveLine);
  col->addWidget(drive);

  auto* list = cardBox();
  auto* listColumn = column(0);
  list->setLayout(listColumn);
  auto* everything = tickRow(sheet.everything, true, false);
  everything->setObjectName(QStringLiteral("everything"));
  connect(everything, &QAbstractButton::clicked, this, [this] {
    if (model_) model_->toggleEverything();
  });
  listColumn->addWidget(everything);
  // The scroll offset is carried over, since a tick causes a redraw and the list would jump to its
  // top. At this point whatScroll_ is still the area of the previous page, which draw() has taken
  // out but which lives on until deleteLater() takes effect. After another step whatScroll_ is
  // null and the list starts at 0.
  const int at = whatScroll_ ? whatScroll_->verticalScrollBar()->value() : 0;
  auto* rows = new QWidget;
  auto* rowsColumn = column(0);
  for (const auto& tick : sheet.rows) {
    rowsColumn->addWidget(divider());
    auto* button = tickRow(tick, false, true);
    // The name is copied into the handler because tick refers to the sheet, which may be gone by
    // the time of the click.
    connect(button, &QAbstractButton::clicked, this, [this, name = tick.name] {
      if (model_) model_->toggle(name);
    });
    rowsColumn->addWidget(button);
  }
  rows->setLayout(rowsColumn);
  whatScroll_ = clearScroll(rows);
  rows->adjustSize();
  // The area is as tall as its rows up to 230 pixels: rows of 90 together give 90, rows of 600
  // give 230 and the rest scrolls.
  whatScroll_->setFixedHeight(std::min(rows->sizeHint().height(), 230));
  whatScroll_->verticalScrollBar()->setValue(at);
  listColumn->addWidget(whatScroll_);
  col->addWidget(list);

  col->addWidget(new TextLabel(
      QStringLiteral("Hidden system files (.Spotlight, .Trashes, ._ files) are left on the drive."),
      Palette::body(12, QFont::Normal), Palette::soft()));
  return page;
}

QWidget* IngestSheetView::checkPage(const Model::Sheet& sheet) {
  auto* page = new QWidget;
  auto* col = column(12);
  page->setLayout(col);
  auto* card = cardBox();
  auto* facts = column(0);
  for (std::size_t i = 0; i < sheet.facts.size(); ++i) {
    facts->addWidget(fact(sheet.facts[i]));
    if (i + 1 < sheet.facts.size()) facts->addWidget(divider());
  }
  card->setLayout(facts);
  col->addWidget(card);

  auto toggle = [&](const QString& label, bool on, void (Model::*set)(bool)) {
    auto* box = new SwitchToggle(label, Palette::body(13, QFont::Normal));
    // The state is set before toggled is connected; the other way round, drawing a switch that is
    // on would itself call the setter in the model.
    box->setChecked(on);
    connect(box, &QAbstractButton::toggled, this, [this, set](bool value) {
      if (model_) (model_->*set)(value);
    });
    col->addWidget(box);
  };
  toggle(QStringLiteral("Keep this computer awake until it's done"), sheet.keepAwake,
         &Model::setKeepAwake);
  toggle(QStringLiteral("Email me when it's checked and in the trov"), sheet.emailMe,
         &Model::setEmailMe);
  if (sheet.busyNote)
    col->addWidget(new TextLabel(IngestError::busyText, Palette::body(12, QFont::Normal),
                                 Palette::strawText()));
  return page;
}

void IngestSheetView::draw(const Model::Sheet& sheet) {
  auto* steps = row(9);
  steps->setContentsMargins(0, 0, 0, 8);
  steps->addWidget(stepLabel(QStringLiteral("What"), sheet.step == Step::what));
  steps->addWidget(new Chevron);
  steps->addWidget(stepLabel(QStringLiteral("Where"), sheet.step == Step::place));
  steps->addWidget(new Chevron);
  steps->addWidget(stepLabel(QStringLiteral("Check"), sheet.step == Step::check));
  steps->addStretch(1);
  replaceShown(header_, steps_, holding(steps), 0);
  title_->setText(qs(sheet.title));
  subtitle_->setText(qs(sheet.subtitle));

  // What and Check are drawn afresh; Where keeps its browser.
  for (QWidget** page : {&what_, &check_}) {
    if (*page) {
      // The page may hold the very button whose click led here, so it is taken out of the layout
      // now and deleted later, when control is back in the event loop. Deleting it at once could
      // destroy the sender in the middle of its signal.
      content_->removeWidget(*page);
      (*page)->deleteLater();
      *page = nullptr;
    }
  }
  if (sheet.step == Step::what) {
    what_ = whatPage(sheet);
    content_->insertWidget(0, what_);
  } else {
    // The scroll area goes with its page, so the pointer is cleared; whatPage() would otherwise
    // read a deleted one on the way back to What.
    whatScroll_ = nullptr;
  }
  if (sheet.step == Step::check) {
    check_ = checkPage(sheet);
    content_->addWidget(check_);
  }
  place_->setVisible(sheet.step == Step::place);

  if (banner_) {
    // The banner follows the same rule as the pages, since its own button can bring about the
    // redraw.
    placeColumn_->removeWidget(banner_);
    banner_->deleteLater();
    banner_ = nullptr;
  }
  if (sheet.lastTime) {
    banner_ = new RoundedBox(9, Palette::strawTint(), std::nullopt);
    auto* line = row(8);
    line->setContentsMargins(12, 9, 12, 9);
    line->addWidget(new SymbolView("clock", 12, Palette::strawText()));
    auto* text = new QLabel(QStringLiteral("Last time this drive went to <b>%1</b>")
                                .arg(qs(*sheet.lastTime).toHtmlEscaped()));
    text->setObjectName(QStringLiteral("lastTime"));
    text->setTextFormat(Qt::RichText);
    text->setFont(Palette::body(12.5, QFont::Normal));
    paintText(*text, Palette::strawText());
    line->addWidget(text, 1);
    auto* use = actionButton(QStringLiteral("Use that"), LinkStyle{}, [this] {
      if (model_) model_->useLastPlace();
    });
    use->setObjectName(QStringLiteral("useThat"));
    line->addWidget(use);
    banner_->setLayout(line);
    placeColumn_->insertWidget(0, banner_);
  }
  // The label reads rich text, so the destination is escaped first: a folder name with & or < in
  // it shows as typed instead of being read as markup.
  destination_->setText(
      QStringLiteral("It goes into <b>%1</b>, keeping the drive's own folders inside it.")
          .arg(qs(sheet.destination).toHtmlEscaped()));

  error_->setText(sheet.error ? qs(*sheet.error) : QString());
  error_->setVisible(sheet.error.has_value());
  back_->setText(qs(sheet.back));
  back_->updateGeometry();
  forward_->setText(qs(sheet.forward));
  forward_->setEnabled(sheet.canGoOn);
  forward_->updateGeometry();
  // The steps differ in height, so the window is fitted at the end, when the pages, banner and
  // error line have their final visibility.
  if (window()) window()->adjustSize();
}

}  // namespace trov
