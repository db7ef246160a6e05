/*
 * Shows one view at a time in a window of fixed width: a notice, the share form or the job form,
 * each put in place by host(). Input in a form goes to its model, and refresh() writes the model's
 * state back to the widgets, with comparisons on the way that stop a change from circling. Once
 * the model has a result, showCommon() swaps the form block for the result block and changes which
 * keys work. Closing buttons call the callbacks in Ends, and the first of completeRequest() and
 * cancelRequest() reports the end.
 */
#include "FinderUIWindows.hpp"

#include <QBoxLayout>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QShowEvent>

#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"

namespace trov {
namespace {

namespace L = FinderUILayout;

QLabel* textLabel(QWidget* owner, const QFont& font, const QColor& color) {
  auto* label = new QLabel(owner);
  label->setFont(font);
  label->setWordWrap(true);
  QPalette colors = label->palette();
  colors.setColor(QPalette::WindowText, color);
  label->setPalette(colors);
  return label;
}

// A widget that holds a part of a column, without margins of its own.
QVBoxLayout* block(QWidget* widget) {
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(L::spacing);
  return layout;
}

// The key works only while the focus is in the owner or one of its children. The owner is also the
// connection's context, so the callback cannot run after the owner is gone.
QShortcut* shortcut(QWidget* owner, const QKeySequence& keys, std::function<void()> run) {
  auto* s = new QShortcut(keys, owner);
  s->setContext(Qt::WidgetWithChildrenShortcut);
  QObject::connect(s, &QShortcut::activated, owner, std::move(run));
  return s;
}

}  // namespace

// ---- notice -------------------------------------------------------------------------

NoticeView::NoticeView(const Notice& notice, std::function<void()> done, QWidget* parent)
    : QWidget(parent) {
  // The notice is read once, here; a changed notice needs a new view, which showNotice() builds.
  auto* column = L::column(this);
  title_ = L::addHeader(column, this);
  title_->setText(QString::fromStdString(notice.title));
  auto* message = new QHBoxLayout();
  message->setSpacing(8);
  if (notice.busy) {
    spinner_ = new Spinner(16, this);
    message->addWidget(spinner_, 0, Qt::AlignVCenter);
  }
  text_ = textLabel(this, Palette::body(13, QFont::Normal), Palette::soft());
  text_->setText(QString::fromStdString(notice.text));
  message->addWidget(text_, 1, Qt::AlignVCenter);
  column->addLayout(message);
  if (notice.busy)
    button_ = new TrovButton("Cancel", SecondaryPill{.tint = Palette::ink()}, this);
  else
    button_ = new TrovButton("OK", PrimaryPill{}, this);
  L::addButtons(column, {button_});
  connect(button_, &QAbstractButton::clicked, this, [done] { done(); });
  if (notice.busy) {
    // Keys click the button instead of calling done, so key and mouse take the same path and a
    // disabled button would ignore both.
    shortcut(this, Qt::Key_Escape, [this] { button_->click(); });
  } else {
    shortcut(this, Qt::Key_Return, [this] { button_->click(); });
    // Qt reports the keypad's Enter as a key of its own, apart from Return.
    shortcut(this, Qt::Key_Enter, [this] { button_->click(); });
  }
}

// ---- what the share and job windows share --------------------------------------------

ActionWindow::ActionWindow(std::function<void()> load, QWidget* parent)
    : QWidget(parent), load_(std::move(load)) {
  // Form and result stand in the same column, and showCommon() keeps exactly one of them visible.
  // Subclasses fill both blocks.
  column_ = L::column(this);
  title_ = L::addHeader(column_, this);
  formBlock_ = new QWidget(this);
  formLayout_ = block(formBlock_);
  column_->addWidget(formBlock_);
  resultBlock_ = new QWidget(this);
  resultLayout_ = block(resultBlock_);
  column_->addWidget(resultBlock_);
}

// Call this after the form and result parts are added, because the problem line and the buttons go
// to the end of their blocks. It must also run before showCommon(), which uses the label and
// shortcuts made here.
void ActionWindow::addFeet(TrovButton* main, std::function<void()> cancel,
                           std::function<void()> done) {
  problem_ = L::problemLabel(formBlock_);
  formLayout_->addWidget(problem_);
  cancel_ = new TrovButton("Cancel", SecondaryPill{.tint = Palette::ink()}, formBlock_);
  L::addButtons(formLayout_, {cancel_, main});
  done_ = new TrovButton("Done", PrimaryPill{}, resultBlock_);
  L::addButtons(resultLayout_, {done_});

  connect(cancel_, &QAbstractButton::clicked, this, [cancel] { cancel(); });
  connect(done_, &QAbstractButton::clicked, this, [done] { done(); });
  // Escape belongs to the form; showCommon() turns it off once there is a result, when Return and
  // Enter take over for Done.
  escape_ = shortcut(this, Qt::Key_Escape, [this] { cancel_->click(); });
  // In the form, Return belongs to the form's own fields.
  returnKey_ = shortcut(this, Qt::Key_Return, [this] { done_->click(); });
  enter_ = shortcut(this, Qt::Key_Enter, [this] { done_->click(); });
}

// Loading waits for the first show because load_ uses the subclass's model_, which is not yet set
// while this base class is constructed. The flag keeps a later show, such as after hiding, from
// loading again.
void ActionWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!std::exchange(loaded_, true)) load_();
}

// The problem label lives in the form block, so a problem is visible only while the form is. An
// empty optional hides the label, which takes its space out of the column.
void ActionWindow::showCommon(const std::string& title, const std::optional<std::string>& problem,
                              bool finished) {
  L::setText(title_, title);
  formBlock_->setVisible(!finished);
  resultBlock_->setVisible(finished);
  escape_->setEnabled(!finished);
  returnKey_->setEnabled(finished);
  enter_->setEnabled(finished);
  L::setText(problem_, problem.value_or(""));
  problem_->setVisible(problem.has_value());
}

// ---- share window ---------------------------------------------------------------------

ShareWindow::ShareWindow(std::shared_ptr<ShareModel> model, std::function<void()> cancel,
                         std::function<void()> done, QWidget* parent)
    : ActionWindow([this] { model_->load(); }, parent), model_(std::move(model)) {
  // The order of the calls below is the order on screen: audience, lifetime, message, then the
  // feet.
  auto* form = formColumn();
  auto* who = new QWidget(formBlock_);
  auto* whoRows = new QVBoxLayout(who);
  whoRows->setContentsMargins(0, 0, 0, 0);
  whoRows->setSpacing(4);
  auto* group = new QButtonGroup(who);
  for (const auto audience : ShareAudiences::allCases) {
    auto* option =
        new QRadioButton(QString::fromStdString(label(audience, model_->clientName())), who);
    option->setFont(Palette::body(13, QFont::Normal));
    group->addButton(option);
    whoRows->addWidget(option);
    audiences_.push_back(option);
    // Choosing another option toggles two buttons, one off and one on; only the one turned on
    // writes to the model. The comparison keeps setChecked() in refresh() from setting the same
    // value again.
    connect(option, &QRadioButton::toggled, this, [this, audience](bool on) {
      if (on && model_->audience.get() != audience) model_->audience.set(audience);
    });
  }
  L::addCaptioned(form, "Who", who);

  QStringList lifetimes;
  for (const auto e : ShareExpiries::allCases)
    lifetimes << QString::fromUtf8(label(e).data(), static_cast<int>(label(e).size()));
  expiry_ = new SegmentedPicker(lifetimes, formBlock_);
  connect(expiry_, &SegmentedPicker::picked, this,
          [this](int index) { model_->expiry.set(ShareExpiries::allCases.at(index)); });
  L::addCaptioned(form, "How long", expiry_);

  message_ = new MessageField(formBlock_);
  connect(message_->edit(), &QPlainTextEdit::textChanged, this, [this] {
    // The text flows only from editor to model: refresh() never writes the message back, so the
    // cursor is left alone while typing.
    const std::string text = message_->edit()->toPlainText().toStdString();
    if (text != model_->message.get()) model_->message.set(text);
  });
  L::addCaptioned(form, "Message", message_);
  make_ = new TrovButton("Make link", PrimaryPill{}, formBlock_);
  connect(make_, &QAbstractButton::clicked, this, [this] { model_->make(); });

  auto* result = resultColumn();
  // The link can be selected by mouse and keyboard for copying by hand. TextCard takes over the
  // label's ownership below.
  link_ = textLabel(resultBlock_, Palette::mono(12, QFont::Normal), Palette::ink());
  link_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  result->addWidget(new TextCard(link_, resultBlock_));
  sentence_ = textLabel(resultBlock_, Palette::body(13, QFont::Normal), Palette::soft());
  result->addWidget(sentence_);

  finish(make_, std::move(cancel), std::move(done), model_->items, model_->audience, model_->expiry,
         model_->working, model_->problem, model_->made);
}

// Can run any number of times: each widget is set from the model's present state, and values that
// already match are skipped where setting them would signal or disturb a selection.
void ShareWindow::refresh() {
  const ShareModel& m = *model_;
  const bool made = m.made.get().has_value();
  showCommon(m.title(), m.problem.get(), made);
  // The buttons were added in the order of allCases, so the same index serves for both.
  for (std::size_t i = 0; i < audiences_.size(); ++i)
    if (ShareAudiences::allCases[i] == m.audience.get() && !audiences_[i]->isChecked())
      audiences_[i]->setChecked(true);
  for (std::size_t i = 0; i < ShareExpiries::allCases.size(); ++i)
    if (ShareExpiries::allCases[i] == m.expiry.get()) expiry_->setCurrent(static_cast<int>(i));
  // The caption changes while the work runs, and canMake() alone decides whether the button can be
  // pressed.
  make_->setText(m.working.get() ? "Making" : "Make link");
  make_->setEnabled(m.canMake());
  // The link and its sentence are read only when there is a result, since made holds no value
  // before that.
  if (made) {
    L::setText(link_, m.made->value().url);
    L::setText(sentence_, m.sentence());
  }
}

// ---- job list -------------------------------------------------------------------------

JobList::JobList(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
}

// The taller of the two fonts decides, so neither the reference nor the details is cut. Painting,
// sizing and hit testing all use this height and must stay in step.
int JobList::rowHeight() const {
  const int text = std::max(QFontMetrics(Palette::mono(12, QFont::Normal)).height(),
                            QFontMetrics(Palette::body(12, QFont::Normal)).height());
  return text + 2 * rowPaddingV;
}

QSize JobList::sizeHint() const {
  return {200, rowHeight() * static_cast<int>(rows_.size())};
}

// The height depends only on the number of rows, so the layout is disturbed only when that
// changes. The repaint is always needed, because the texts or the chosen row may differ with the
// same count.
void JobList::setRows(std::vector<TrovJob> rows, std::optional<std::int64_t> chosen) {
  const bool resized = rows.size() != rows_.size();
  rows_ = std::move(rows);
  chosen_ = chosen;
  if (resized) {
    setFixedHeight(sizeHint().height());
    updateGeometry();
  }
  update();
}

void JobList::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  // Rows are filled as plain rectangles, and the clip keeps the first and last from covering the
  // rounded corners.
  painter.setClipPath(shape);
  painter.fillRect(rect(), Palette::surface());
  const int h = rowHeight();
  const QFont ref = Palette::mono(12, QFont::Normal);
  const QFont details = Palette::body(12, QFont::Normal);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    const TrovJob& job = rows_[i];
    const QRect row(0, static_cast<int>(i) * h, width(), h);
    // The chosen row is matched by job id, not position, so the mark follows the job when the
    // suggestions are reordered.
    const bool isChosen = chosen_ && *chosen_ == job.id;
    painter.fillRect(row, isChosen ? Palette::mossTint() : Palette::surface());
    painter.fillRect(QRect(row.left(), row.bottom(), row.width(), 1), Palette::hairline(0.07));
    QRect inner = row.adjusted(rowPaddingH, rowPaddingV, -rowPaddingH, -rowPaddingV);
    painter.setFont(ref);
    painter.setPen(Palette::ink());
    const QString refText = QString::fromStdString(job.ref);
    painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, refText);
    // The details start 8 pixels after the reference, however long it is. In the chosen row a
    // square as high as the text, plus 8, is kept free at the right: with an inner height of 16
    // the details end 24 pixels early.
    const int afterRef = QFontMetrics(ref).horizontalAdvance(refText) + 8;
    const int check = isChosen ? inner.height() + 8 : 0;
    if (isChosen)
      Symbols::draw(
          painter, "checkmark",
          QRectF(inner.right() - inner.height() + 1, inner.top(), inner.height(), inner.height()),
          Palette::moss(), QFont::DemiBold);
    painter.setFont(details);
    painter.setPen(Palette::soft());
    const QRect text = inner.adjusted(afterRef, 0, -check, 0);
    // Long details end in an ellipsis. A very long reference can make the remaining width
    // negative, so it is raised to 0.
    painter.drawText(
        text, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(details).elidedText(QString::fromStdString(JobModel::details(job)),
                                         Qt::ElideRight, std::max(0, text.width())));
  }
  // The border comes last and without the clip, so the rows cannot cover it and its outer half is
  // not cut off.
  painter.setClipping(false);
  painter.setPen(QPen(Palette::hairline(0.2), 1.0));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(shape);
}

void JobList::mousePressEvent(QMouseEvent* event) {
  // With rows 30 high, a press at y = 65 gives row 2. The bounds check drops presses below the
  // last row.
  const int row = static_cast<int>(event->position().y()) / std::max(1, rowHeight());
  if (row >= 0 && row < static_cast<int>(rows_.size())) emit picked(row);
}

// ---- job window ------------------------------------------------------------------------

JobWindow::JobWindow(std::shared_ptr<JobModel> model, std::function<void()> cancel,
                     std::function<void()> done, QWidget* parent)
    : ActionWindow([this] { model_->load(); }, parent), model_(std::move(model)) {
  auto* form = formColumn();
  field_ = new TrovField(formBlock_);
  field_->setPlaceholderText("Job number or title");
  field_->setFont(Palette::mono(14, QFont::Normal));
  L::addCaptioned(form, "Job number", field_);
  list_ = new JobList(formBlock_);
  form->addWidget(list_);
  noMatch_ = textLabel(formBlock_, Palette::body(12, QFont::Normal), Palette::soft());
  noMatch_->setText("No match");
  form->addWidget(noMatch_);
  file_ = new TrovButton("File", PrimaryPill{}, formBlock_);

  // The result block holds one sentence, which refresh() fills once the job is filed.
  result_ = textLabel(resultBlock_, Palette::body(13, QFont::Normal), Palette::soft());
  resultColumn()->addWidget(result_);

  // This also fires when refresh() sets the text, so the comparison there is what ends the circle.
  connect(field_, &QLineEdit::textChanged, this,
          [this](const QString& text) { model_->setTyped(text.toStdString()); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { model_->file(); });
  connect(list_, &JobList::picked, this, [this](int row) {
    // A copy of the rows, so the picked job stays valid if pick() leads to refresh() and the
    // list's rows are replaced meanwhile.
    const auto rows = list_->rows();
    if (row < static_cast<int>(rows.size())) model_->pick(rows[row]);
  });
  connect(file_, &QAbstractButton::clicked, this, [this] { model_->file(); });

  finish(file_, std::move(cancel), std::move(done), model_->items, model_->typed,
         model_->suggestions, model_->chosen, model_->working, model_->problem, model_->filed);
}

void JobWindow::refresh() {
  const JobModel& m = *model_;
  const auto& filedJob = m.filedJob.get();
  // Both values are required: the sentence below reads filedJob, which may be empty.
  const bool filed = m.filed.get() && filedJob;
  showCommon(m.title(), m.problem.get(), filed);
  if (filed) {
    L::setText(result_, "Filed against " + filedJob->line());
    return;
  }
  const QString typed = QString::fromStdString(m.typed.get());
  // Setting the text moves the cursor to the end, so it is done only when the model's text
  // differs, as after a change made by the model itself.
  if (field_->text() != typed) field_->setText(typed);
  const auto rows = m.rows();
  // The list gets only the id of the chosen job; if that job is not among the rows, no row is
  // marked.
  list_->setRows(rows, m.chosen.get() ? std::optional(m.chosen->value().id) : std::nullopt);
  list_->setVisible(!rows.empty());
  noMatch_->setVisible(m.showsNoMatch());
  file_->setText(QString::fromStdString(m.fileButton()));
  file_->setEnabled(m.canFile());
}

// ---- the program's window --------------------------------------------------------------

FinderUIWindow::FinderUIWindow(Ends ends, QWidget* parent)
    : QWidget(parent), ends_(std::move(ends)) {
  setWindowTitle("Trov");
  // Without this a child widget would not paint its own background; the palette below supplies the
  // ground colour.
  setAutoFillBackground(true);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, Palette::ground());
  setPalette(colors);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  setFixedWidth(L::width);
  setMinimumHeight(L::minimumHeight);
}

// Replaces the current view. The old one is hidden at once but deleted only from the event loop,
// because the call may come from one of its own button handlers. The window's height is then set
// for the new view: heightForWidth() is preferred because wrapped text needs more lines in less
// width, and it gives -1 for views without such a rule, where the size hint serves.
void FinderUIWindow::host(QWidget* view) {
  if (content_) {
    content_->hide();
    content_->deleteLater();
  }
  content_ = view;
  layout_->addWidget(view, 0, Qt::AlignTop);
  view->show();
  // Runs the layout now instead of at the next event, so the sizes asked for below include the new
  // view.
  layout_->activate();
  // Fixed at the size the view first asks for, never below the least height.
  const int height = std::max(view->heightForWidth(L::width) > 0 ? view->heightForWidth(L::width)
                                                                 : view->sizeHint().height(),
                              L::minimumHeight);
  resize(L::width, height);
}

// A notice has a single button, and both as Cancel and as OK it runs the cancel callback.
void FinderUIWindow::showNotice(const Notice& notice) {
  host(new NoticeView(notice, ends_.cancel, this));
}

void FinderUIWindow::showShare(std::shared_ptr<ShareModel> model) {
  host(new ShareWindow(std::move(model), ends_.cancel, ends_.done, this));
}

void FinderUIWindow::showJob(std::shared_ptr<JobModel> model) {
  auto* window = new JobWindow(std::move(model), ends_.cancel, ends_.done, this);
  host(window);
  // The person can type a job number at once, without clicking into the field.
  window->field()->setFocus();
}

void FinderUIWindow::completeRequest() {
  // The flag is shared with cancelRequest(), so the first of the two wins and a later call does
  // nothing.
  if (std::exchange(ended_, true)) return;
  if (ends_.ended) ends_.ended(true, nullptr);
}

void FinderUIWindow::cancelRequest(const ProviderError& error) {
  if (std::exchange(ended_, true)) return;
  // The receiver gets the address of the caller's error, so it must copy what it wants to keep
  // after the call.
  if (ends_.ended) ends_.ended(false, &error);
}

// Once the request has ended, closing the window sends no cancel; the close itself is accepted
// either way.
void FinderUIWindow::closeEvent(QCloseEvent* event) {
  // Closing the window is one more way out: the request is cancelled.
  if (!ended_ && ends_.cancel) ends_.cancel();
  event->accept();
}

}  // namespace trov
