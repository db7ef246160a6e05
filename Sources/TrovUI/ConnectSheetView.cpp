#include "TrovUI/ConnectSheetView.hpp"

#include <QApplication>
#include <QTimer>
#include <QVBoxLayout>
#include <initializer_list>

#include "TrovDesign/Palette.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovDesign/ViewParts.hpp"

namespace trov {

namespace {

constexpr int sheetWidth = 520;
constexpr int inner = sheetWidth - 56;

}  // namespace

ConnectSheetView::ConnectSheetView(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), sheet_(model) {
  setFixedWidth(sheetWidth);
  setAutoFillBackground(true);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, Palette::ground());
  setPalette(colors);
  layout_ = column(0);
  layout_->setContentsMargins(28, 28, 28, 28);
  setLayout(layout_);
  sheet_.deviceName = model.settings().deviceName;
  auto again = [this](const auto&) { QTimer::singleShot(0, this, [this] { redraw(); }); };
  watching_.push_back(model.signIn.subscribe(again));
  watching_.push_back(model.connectError.subscribe(again));
  watching_.push_back(model.connecting.subscribe(again));
  redraw();
}

void ConnectSheetView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  sheet_.shown();
  redraw();
}

void ConnectSheetView::redraw() {
  // The form is built anew; the field being typed in keeps the focus.
  QWidget* focused = QApplication::focusWidget();
  const QString focusName = focused && isAncestorOf(focused) ? focused->objectName() : QString();
  replaceShown(layout_, content_, build());
  adjustSize();
  if (!focusName.isEmpty())
    if (auto* field = content_->findChild<QLineEdit*>(focusName)) field->setFocus();
}

QWidget* ConnectSheetView::build() {
  using Form = ConnectSheetModel::Form;
  auto* box = column(16);
  auto* content = holding(box);

  auto* header = row(10);
  header->addWidget(new TrovMark(Palette::moss(), Palette::lamp(), 30));
  QFont titleFont = Palette::heading(22, QFont::ExtraBold);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.6);
  header->addWidget(new TextLabel("Sign in to your trov", titleFont, Palette::ink(), Fit::end));
  header->addStretch();
  box->addLayout(header);

  // The last row: the server on the left, the form's buttons on the right.
  const auto buttonRow = [&](std::initializer_list<QWidget*> buttons) {
    auto* line = row(8);
    line->addWidget(new TextLabel(qs(ConnectSheetModel::serverLine(model_.settings().serverURL)),
                                  Palette::mono(11, QFont::Normal), Palette::soft(), Fit::middle,
                                  260));
    line->addStretch();
    for (QWidget* button : buttons) line->addWidget(button);
    box->addLayout(line);
  };
  const auto nameField = [&] {
    auto* part = column(6);
    part->addWidget(
        new TextLabel("This computer's name", Palette::body(12, QFont::Medium), Palette::ink()));
    auto* field = new TrovField;
    field->setObjectName("deviceName");
    field->setText(qs(sheet_.deviceName));
    connect(field, &QLineEdit::textEdited, this,
            [this](const QString& text) { sheet_.setDeviceName(text.toStdString()); });
    part->addWidget(field);
    return part;
  };
  const auto problem = [&] {
    if (const auto& error = model_.connectError.get())
      box->addWidget(
          new TextLabel(qs(*error), Palette::body(13, QFont::Normal), Palette::rustText()));
  };
  const auto quit = [this] { sheet_.quit(); };
  // A link to the other way of signing in; the form changes at once.
  const auto switchLink = [&](const QString& title, std::function<void()> change) {
    box->addWidget(actionButton(title, LinkStyle{},
                                [this, change = std::move(change)] {
                                  change();
                                  QTimer::singleShot(0, this, [this] { redraw(); });
                                }),
                   0, Qt::AlignLeft);
  };

  switch (sheet_.form()) {
    case Form::browser: {
      box->addWidget(new TextLabel("With your Microsoft or Google account, in the browser.",
                                   Palette::body(14, QFont::Normal), Palette::soft()));
      box->addLayout(nameField());
      problem();
      buttonRow({actionButton("Quit", SecondaryPill{}, quit),
                 actionButton("Sign in", PrimaryPill{}, [this] { sheet_.signInWithBrowser(); })});
      switchLink("Use a code instead", [this] { sheet_.useCodeFromBrowser(); });
      break;
    }
    case Form::code: {
      box->addWidget(new TextLabel("From Settings \u203A Connect a computer in the portal.",
                                   Palette::body(14, QFont::Normal), Palette::soft()));
      auto* codePart = column(6);
      codePart->addWidget(new TextLabel("Code", Palette::body(12, QFont::Medium), Palette::ink()));
      auto* code = new TrovField;
      code->setObjectName("code");
      code->setFont(Palette::mono(18, QFont::Normal));
      code->setPlaceholderText("ABCD 1234");
      code->setText(qs(sheet_.code));
      codePart->addWidget(code);
      box->addLayout(codePart);
      box->addLayout(nameField());
      problem();
      const bool connecting = model_.connecting.get();
      auto* connectButton = actionButton(
          qs(ConnectSheetModel::connectTitle(connecting)), PrimaryPill{},
          [this] { sheet_.connect(); }, ConnectSheetModel::connectEnabled(sheet_.code, connecting));
      buttonRow({actionButton("Quit", SecondaryPill{}, quit), connectButton});
      connect(code, &QLineEdit::textEdited, this, [this, code, connectButton](const QString& t) {
        const QString cleaned = qs(sheet_.type(t.toStdString()));
        if (cleaned != t) code->setText(cleaned);
        connectButton->setEnabled(
            ConnectSheetModel::connectEnabled(sheet_.code, model_.connecting.get()));
      });
      connect(code, &QLineEdit::returnPressed, this, [this] { sheet_.connect(); });
      switchLink("Sign in in the browser instead", [this] { sheet_.useBrowser(); });
      break;
    }
    case Form::waiting: {
      auto* line = row(10);
      line->addWidget(new Spinner);
      line->addWidget(new TextLabel("Finish signing in in your browser.",
                                    Palette::body(14, QFont::Normal), Palette::ink()),
                      1);
      box->addLayout(line);
      buttonRow({actionButton("Cancel", SecondaryPill{}, [this] { sheet_.cancel(); })});
      break;
    }
    case Form::outcome: {
      box->addWidget(new TextLabel(qs(ConnectSheetModel::outcome(model_.signIn.get())),
                                   Palette::body(14, QFont::Normal), Palette::rustText()));
      buttonRow({actionButton("Use a code instead", SecondaryPill{},
                              [this] { sheet_.useCodeAfterOutcome(); }),
                 actionButton("Try again", PrimaryPill{}, [this] { sheet_.signInWithBrowser(); })});
      break;
    }
  }
  content->setFixedWidth(inner);
  return content;
}

}  // namespace trov
