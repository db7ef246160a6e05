/*
 * Draws the sign-in sheet and rebuilds everything under its margins when the sign-in state, the
 * connect error or the connecting flag in AppModel changes. Such a change queues a redraw, which
 * has build() make a header and the one form that sheet_.form() names, then swaps it in for the
 * old content. Typing and clicks go to sheet_, which outlives the widgets, so a new form can be
 * filled from it with what was already typed. The constructor draws once, and showing the sheet
 * draws again after telling sheet_.
 */
#include "TrovUI/ConnectSheetView.hpp"

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <initializer_list>

#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovDesign/ViewParts.hpp"

namespace trov {

namespace {

constexpr int sheetWidth = 520;
// The 56 is the 28 margin on both sides that the constructor sets, which leaves 520 - 56 = 464 for
// the content. Change the margins and this number together.
constexpr int inner = sheetWidth - 56;

}  // namespace

ConnectSheetView::ConnectSheetView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), sheet_(connectSheetPorts(model)) {
  setFixedWidth(sheetWidth);
  setAutoFillBackground(true);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, Palette::ground());
  setPalette(colors);
  layout_ = column(0);
  layout_->setContentsMargins(28, 28, 28, 28);
  setLayout(layout_);
  sheet_.deviceName = model.settings().deviceName;
  // The redraw waits for the event loop, because the change may come from within the click of a
  // button that the redraw replaces. With `this` as the timer's context, a redraw still queued
  // when the sheet is destroyed is dropped.
  auto again = [this](const auto&) { QTimer::singleShot(0, this, [this] { redraw(); }); };
  watching_.push_back(model.signIn.subscribe(again));
  watching_.push_back(model.connectError.subscribe(again));
  watching_.push_back(model.connecting.subscribe(again));
  // content_ is still null at this first draw, so replaceShown is called here with nothing to
  // replace.
  redraw();
}

void ConnectSheetView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // sheet_ is told first, so the redraw after it shows the state this call leaves behind.
  sheet_.shown();
  redraw();
}

void ConnectSheetView::redraw() {
  // The form is built anew; the field being typed in keeps the focus.
  QWidget* focused = QApplication::focusWidget();
  // The name is kept rather than the pointer, since the focused widget goes away with the old
  // form. Focus elsewhere in the application gives an empty name and is left alone.
  const QString focusName = focused && isAncestorOf(focused) ? focused->objectName() : QString();
  replaceShown(layout_, content_, build());
  // The width is fixed but the forms differ in height, so the sheet is fitted again after each
  // swap.
  adjustSize();
  // The new form may have no field of that name: after typing in "code", the waiting form has
  // none, findChild gives null and the focus is not set.
  if (!focusName.isEmpty())
    if (auto* field = content_->findChild<QLineEdit*>(focusName)) field->setFocus();
}

QWidget* ConnectSheetView::build() {
  using Form = ConnectSheetModel::Form;
  auto* box = column(16);
  auto* content = holding(box);
  buildHeader(box);
  // The words live for this call alone. The form builders take them by reference, so a button's
  // handler must not hold on to that reference.
  const ConnectSheetModel::Words words = sheet_.words();
  switch (sheet_.form()) {
    case Form::browser:
      buildBrowserForm(box, words);
      break;
    case Form::code:
      buildCodeForm(box, words);
      break;
    case Form::waiting:
      buildWaitingForm(box, words);
      break;
    case Form::outcome:
      buildOutcomeForm(box, words);
      break;
  }
  content->setFixedWidth(inner);
  return content;
}

void ConnectSheetView::buildHeader(QVBoxLayout* box) {
  auto* header = row(10);
  header->addWidget(new TrovMark(Palette::moss(), Palette::lamp(), 30));
  QFont titleFont = Palette::heading(22, QFont::ExtraBold);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.6);
  header->addWidget(new TextLabel(ConnectSheetModel::title, titleFont, Palette::ink(), Fit::end));
  header->addStretch();
  box->addLayout(header);
}

// The last row: the server on the left, the form's buttons on the right.
// When the buttons leave too little room for the whole address, it goes on
// a line of its own above them: an address cut short says nothing.
void ConnectSheetView::buildButtonRow(QVBoxLayout* box, std::initializer_list<QWidget*> buttons) {
  constexpr int spacing = 8;
  auto* server = new TextLabel(qs(ConnectSheetModel::serverLine(model_.settings().serverURL)),
                               Palette::mono(11, QFont::Normal), Palette::soft(), Fit::middle);
  // What is left for the server line: the inner width less each button and the gap beside it. With
  // buttons 70 and 90 wide that is 464 - 78 - 98 = 288, so an address 300 wide gets its own line
  // and one 280 wide shares the row.
  int room = inner;
  for (QWidget* button : buttons) room -= button->sizeHint().width() + spacing;
  auto* line = row(spacing);
  if (server->sizeHint().width() > room) {
    auto* both = column(spacing);
    both->addWidget(server);
    both->addLayout(line);
    box->addLayout(both);
  } else {
    line->addWidget(server);
    box->addLayout(line);
  }
  // The stretch comes before the buttons in both cases, so they stay at the right edge even when
  // the server line has moved out of this row.
  line->addStretch();
  for (QWidget* button : buttons) line->addWidget(button);
}

void ConnectSheetView::buildNameField(QVBoxLayout* box) {
  auto* part = column(6);
  part->addWidget(
      new TextLabel("This computer's name", Palette::body(12, QFont::Medium), Palette::ink()));
  auto* field = new TrovField;
  // redraw() finds the field again by this name to give it back the focus, so the name must stay
  // the same from one build to the next.
  field->setObjectName("deviceName");
  field->setText(qs(sheet_.deviceName));
  // Each keystroke goes into sheet_ at once, as the next rebuild fills the field from there.
  // textEdited reports typing and not setText, so filling the field does not call back.
  connect(field, &QLineEdit::textEdited, this,
          [this](const QString& text) { sheet_.setDeviceName(text.toStdString()); });
  part->addWidget(field);
  box->addLayout(part);
}

void ConnectSheetView::buildProblem(QVBoxLayout* box) {
  // Adds nothing while there is no error. The constructor watches connectError, so the line comes
  // and goes with a redraw.
  if (const auto& error = model_.connectError.get())
    box->addWidget(
        new TextLabel(qs(*error), Palette::body(13, QFont::Normal), Palette::rustText()));
}

// A link to the other way of signing in; the form changes at once.
void ConnectSheetView::buildSwitchLink(QVBoxLayout* box, const std::string& title,
                                       std::function<void()> change) {
  box->addWidget(actionButton(qs(title), LinkStyle{},
                              [this, change = std::move(change)] {
                                // The change runs first so that the redraw finds the new form. The
                                // redraw is asked for here because the view watches AppModel's
                                // values and not sheet_, and it is put off because the clicked
                                // link is part of the form being replaced.
                                change();
                                QTimer::singleShot(0, this, [this] { redraw(); });
                              }),
                 0, Qt::AlignLeft);
}

QWidget* ConnectSheetView::quitButton() {
  return actionButton("Quit", SecondaryPill{}, [this] { sheet_.quit(); });
}

void ConnectSheetView::buildBrowserForm(QVBoxLayout* box, const ConnectSheetModel::Words& words) {
  box->addWidget(new TextLabel(qs(words.lead), Palette::body(14, QFont::Normal), Palette::soft()));
  buildNameField(box);
  buildProblem(box);
  buildButtonRow(box, {quitButton(), actionButton("Sign in", PrimaryPill{},
                                                  [this] { sheet_.signInWithBrowser(); })});
  buildSwitchLink(box, words.otherWay, [this] { sheet_.useCodeFromBrowser(); });
}

void ConnectSheetView::buildCodeForm(QVBoxLayout* box, const ConnectSheetModel::Words& words) {
  box->addWidget(new TextLabel(qs(words.lead), Palette::body(14, QFont::Normal), Palette::soft()));
  auto* codePart = column(6);
  codePart->addWidget(new TextLabel("Code", Palette::body(12, QFont::Medium), Palette::ink()));
  auto* code = new TrovField;
  code->setObjectName("code");
  code->setFont(Palette::mono(18, QFont::Normal));
  code->setPlaceholderText("ABCD 1234");
  code->setText(qs(sheet_.code));
  codePart->addWidget(code);
  box->addLayout(codePart);
  buildNameField(box);
  buildProblem(box);
  // Read once, so the button's title and its enabled state are made from the same value.
  const bool connecting = model_.connecting.get();
  auto* connectButton = actionButton(
      qs(ConnectSheetModel::connectTitle(connecting)), PrimaryPill{}, [this] { sheet_.connect(); },
      ConnectSheetModel::connectEnabled(sheet_.code, connecting));
  buildButtonRow(box, {quitButton(), connectButton});
  // sheet_.type takes the raw text and returns the text to show. The field is written only when
  // the two differ, since setText moves the caret to the end; it does not emit textEdited, so this
  // handler does not run again.
  connect(code, &QLineEdit::textEdited, this, [this, code, connectButton](const QString& t) {
    const QString cleaned = qs(sheet_.type(t.toStdString()));
    if (cleaned != t) code->setText(cleaned);
    // Typing need not cause a redraw, so the button is brought up to date in place, with the
    // connecting flag read afresh.
    connectButton->setEnabled(
        ConnectSheetModel::connectEnabled(sheet_.code, model_.connecting.get()));
  });
  connect(code, &QLineEdit::returnPressed, this, [this] { sheet_.connect(); });
  buildSwitchLink(box, words.otherWay, [this] { sheet_.useBrowser(); });
}

void ConnectSheetView::buildWaitingForm(QVBoxLayout* box, const ConnectSheetModel::Words& words) {
  auto* line = row(10);
  line->addWidget(new Spinner);
  // The stretch of 1 gives the text all the width the spinner leaves.
  line->addWidget(new TextLabel(qs(words.lead), Palette::body(14, QFont::Normal), Palette::ink()),
                  1);
  box->addLayout(line);
  buildButtonRow(box, {actionButton("Cancel", SecondaryPill{}, [this] { sheet_.cancel(); })});
}

void ConnectSheetView::buildOutcomeForm(QVBoxLayout* box, const ConnectSheetModel::Words& words) {
  box->addWidget(
      new TextLabel(qs(words.lead), Palette::body(14, QFont::Normal), Palette::rustText()));
  // The other way in is a pill here, not the link of the browser and code forms. Neither handler
  // asks for a redraw, so the form changes when one of the watched values does.
  buildButtonRow(
      box,
      {actionButton(qs(words.otherWay), SecondaryPill{}, [this] { sheet_.useCodeAfterOutcome(); }),
       actionButton("Try again", PrimaryPill{}, [this] { sheet_.signInWithBrowser(); })});
}

}  // namespace trov
