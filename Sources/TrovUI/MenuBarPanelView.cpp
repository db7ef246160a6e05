/*
 * Draws the tray panel as a column of sections rebuilt from a Panel value at each draw. Buttons
 * call MenuBarPanelActions, while a timer that runs as long as the panel is shown asks the model
 * to update, and a new Panel comes back through the subscription into draw(). The progress meter
 * is the one section widget carried from one drawing to the next, so draw() has to rescue it from
 * the old content before that is replaced. MenuBarPanelPlace owns the model, the actions and the
 * view and takes them down in the order they need.
 */
#include "TrovUI/MenuBarPanelView.hpp"

#include <QTimer>
#include <QVBoxLayout>
#include <functional>

#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/Symbols.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovDesign/ViewParts.hpp"

namespace trov {

namespace {

using Model = MenuBarPanelModel;
// The sections pad 16 on the left and 16 on the right. Texts that share a line subtract what their
// neighbours take, so a change to the padding has to be made here too.
constexpr int inner = MenuBarPanelView::width - 32;  // the room inside the side padding

// A symbol as the sections draw it: size 10, 12 wide.
QWidget* icon(const std::string& name, const QColor& color) {
  auto* view = new SymbolView(name, 10, color, QFont::Normal, 12);
  view->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return view;
}

// A section: its layout inside the given padding.
QWidget* padded(QLayout* layout, int left, int top, int right, int bottom) {
  // Setting the layout makes the box the parent of the widgets in it, so deleting the content
  // later deletes the section whole.
  auto* box = new QWidget;
  layout->setContentsMargins(left, top, right, bottom);
  box->setLayout(layout);
  return box;
}

QFont body(double size, QFont::Weight weight = QFont::Normal) {
  return Palette::body(size, weight);
}

// A row whose first child is an icon at the top, and a column of texts.
QHBoxLayout* iconRow(QWidget* symbol, QLayout* texts) {
  // The stretch holds the symbol at the top when the texts run to several lines, and the two
  // pixels above it lower it towards the middle of the first line.
  auto* layout = row(8);
  auto* holder = column(0);
  holder->addSpacing(2);
  holder->addWidget(symbol);
  holder->addStretch();
  layout->addLayout(holder);
  layout->addLayout(texts, 1);
  return layout;
}

SecondaryPill smallSecondary() {
  return SecondaryPill{.tint = Palette::ink(), .small = true};
}

// A click handed to the panel's actions; a picture drawn without actions
// ignores it.
struct Act {
  MenuBarPanelActions* actions;
  template <class F>
  std::function<void()> operator()(F f) const {
    // The pointer and the function are copied into the handler because the Act in build() is gone
    // by the time of a click. The actions object itself is not copied, so it has to outlive the
    // buttons.
    return [a = actions, f] {
      if (a) f(*a);
    };
  }
};

void buildHeader(QVBoxLayout* sections, const Model::Panel& p) {
  auto* header = row(10);
  header->setAlignment(Qt::AlignTop);
  auto* mark = new TrovMark(Palette::moss(), Palette::lamp(), 28);
  header->addWidget(mark, 0, Qt::AlignTop);
  auto* texts = column(3);
  QFont titleFont = Palette::heading(15, QFont::ExtraBold);
  titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.3);
  // 38 is the mark's 28 and the gap of 10 beside it.
  texts->addWidget(new TextLabel(qs(p.title), titleFont, Palette::ink(), Fit::end, inner - 38));
  auto* state = row(6);
  state->addWidget(new Dot(colour(p.stateTone), 7), 0, Qt::AlignVCenter);
  state->addWidget(new TextLabel(qs(p.stateLine), body(12), Palette::soft()), 1);
  texts->addLayout(state);
  header->addLayout(texts, 1);
  sections->addWidget(padded(header, 16, 14, 16, 12));
}

// Two states add a section with one button; with another value of finderAsk the panel gets nothing
// here, not even padding.
void buildFinderAsk(QVBoxLayout* sections, const Model::Panel& p, const Act& act) {
  if (p.finderAsk == Model::FinderAsk::showInFinder) {
    auto* box = row(0);
    box->addWidget(actionButton("Show in the file manager", smallSecondary(),
                                act([](auto& x) { x.showInTheFinder(); })));
    box->addStretch();
    sections->addWidget(padded(box, 16, 0, 16, 12));
  } else if (p.finderAsk == Model::FinderAsk::needsPermission) {
    auto* box = column(6);
    box->addWidget(new TextLabel(Model::switchOnNote, body(12), Palette::ink()));
    box->addWidget(actionButton("Switch on", smallSecondary(),
                                act([](auto& x) { x.openExtensionSettings(); })),
                   0, Qt::AlignLeft);
    sections->addWidget(padded(box, 16, 0, 16, 12));
  }
}

void buildPermissionAsks(QVBoxLayout* sections, const Model::Panel& p, const Act& act) {
  if (p.permissionAsks.empty()) return;
  auto* box = column(8);
  box->addWidget(new Eyebrow("Needs a look"));
  for (const auto& ask : p.permissionAsks) {
    auto* texts = column(3);
    texts->addWidget(new TextLabel(qs(ask.title), body(12), Palette::ink()));
    texts->addWidget(new TextLabel(qs(ask.detail), body(11), Palette::soft()));
    // Copied out of the panel so that the handler does not refer to ask, which may be gone when
    // the button is clicked.
    const Permission permission = ask.permission;
    texts->addWidget(
        actionButton("Open Settings", PrimaryPill{.small = true},
                     act([permission](auto& x) { x.openPermissionSettings(permission); })),
        0, Qt::AlignLeft);
    box->addLayout(iconRow(icon(ask.symbol, Palette::straw()), texts));
  }
  sections->addWidget(padded(box, 16, 0, 16, 12));
}

void buildRestart(QVBoxLayout* sections, const Model::Panel& p, const Act& act) {
  if (p.restart == Model::Restart::none) return;
  auto* box = row(0);
  // The click restarts what this drawing showed, since the value is fixed in the handler now.
  const auto which = p.restart;
  box->addWidget(actionButton("Restart to update", smallSecondary(),
                              act([which](auto& x) { x.restart(which); })));
  box->addStretch();
  sections->addWidget(padded(box, 16, 0, 16, 12));
}

void buildIngestHeader(QVBoxLayout* box, const Model::IngestHeader& ingest) {
  auto* head = column(4);
  auto* line = row(6);
  line->addWidget(new TextLabel(qs(ingest.title), body(13, QFont::DemiBold), Palette::ink(),
                                Fit::middle, inner - 50),
                  1);
  line->addWidget(
      new TextLabel(qs(ingest.percent), body(12, QFont::DemiBold), Palette::ink(), Fit::end));
  head->addLayout(line);
  head->addWidget(new TextLabel(qs(ingest.checked), body(11.5), Palette::soft()));
  box->addLayout(head);
}

// What is sent below the meter: the file manager's file, the engine's line,
// the decisions waiting and the failures.
void buildSendingRows(QVBoxLayout* box, const Model::Sending& s, const Act& act) {
  // The four parts are independent: what is absent adds no line, so the meter can stand alone.
  if (s.finder) {
    auto* line = row(8);
    line->addWidget(new TextLabel(qs(s.finder->name), Palette::mono(11, QFont::Normal),
                                  Palette::soft(), Fit::middle, inner - 110),
                    1);
    line->addSpacing(4);
    if (!s.finder->timeLeft.empty())
      line->addWidget(new TextLabel(qs(s.finder->timeLeft), body(11), Palette::soft(), Fit::end));
    box->addLayout(line);
  }
  if (s.engine) {
    auto* line = row(6);
    line->addWidget(
        new TextLabel(qs(s.engine->line), body(12), Palette::soft(), Fit::end, inner - 80), 1);
    line->addWidget(actionButton(s.engine->button(), smallSecondary(),
                                 act([](auto& x) { x.pauseOrResume(); })));
    box->addLayout(line);
  }
  for (const auto& decision : s.decisions) {
    auto* line = row(6);
    line->addWidget(
        new TextLabel(qs(decision.name), body(12), Palette::ink(), Fit::middle, inner - 200), 1);
    line->addWidget(new Chip("Different", ChipTone::rust));
    // The id is copied for the two handlers, which differ in the flag alone: true replaces, false
    // skips.
    const Uuid item = decision.item;
    line->addWidget(
        actionButton("Replace", smallSecondary(), act([item](auto& x) { x.decide(item, true); })));
    line->addWidget(
        actionButton("Skip", smallSecondary(), act([item](auto& x) { x.decide(item, false); })));
    box->addLayout(line);
  }
  if (s.failed) {
    auto* line = row(6);
    line->addWidget(new TextLabel(qs(*s.failed), body(12), Palette::rustText(), Fit::end), 1);
    line->addWidget(actionButton("Retry", smallSecondary(), act([](auto& x) { x.retryFailed(); })));
    box->addLayout(line);
  }
}

void buildProblems(QVBoxLayout* sections, const Model::Panel& p, const Act& act) {
  // The test comes before the divider so that a panel without problems gets no stray line.
  // moreProblems does not open the section by itself; it follows the problems listed.
  if (p.problems.empty() && !p.queueProblem && !p.updateProblem) return;
  sections->addWidget(divider());
  auto* box = column(8);
  box->addWidget(new Eyebrow("Needs a look"));
  // The pointers avoid copying the two optional notes: *note is the optional and (*note)-> reaches
  // its value. They come ahead of the listed problems and have no buttons.
  for (const auto* note : {&p.queueProblem, &p.updateProblem}) {
    if (!*note) continue;
    auto* texts = column(3);
    texts->addWidget(
        new TextLabel(qs((*note)->name), body(12), Palette::ink(), Fit::middle, inner - 20));
    texts->addWidget(new TextLabel(qs((*note)->reason), body(11), Palette::soft()));
    box->addLayout(iconRow(icon((*note)->symbol, Palette::rust()), texts));
  }
  for (const auto& problem : p.problems) {
    auto* texts = column(3);
    texts->addWidget(
        new TextLabel(qs(problem.name), body(12), Palette::ink(), Fit::middle, inner - 20));
    texts->addWidget(new TextLabel(qs(problem.reason), body(11), Palette::soft()));
    auto* buttons = row(6);
    const SyncOp operation = problem.operation;
    buttons->addWidget(actionButton("Try again", PrimaryPill{.small = true},
                                    act([operation](auto& x) { x.tryAgain(operation); })));
    buttons->addWidget(actionButton("Show in Files", smallSecondary(),
                                    act([operation](auto& x) { x.showInFinder(operation); })));
    buttons->addStretch();
    texts->addLayout(buttons);
    box->addLayout(iconRow(icon(problem.symbol, Palette::rust()), texts));
  }
  if (p.moreProblems) {
    auto* line = row(6);
    line->addWidget(new TextLabel(qs(*p.moreProblems), body(11), Palette::soft(), Fit::end));
    line->addStretch();
    line->addWidget(
        actionButton("Try them all again", LinkStyle{}, act([](auto& x) { x.tryAllAgain(); })));
    box->addLayout(line);
  }
  sections->addWidget(padded(box, 16, 10, 16, 10));
}

void buildWaiting(QVBoxLayout* sections, const Model::Panel& p) {
  if (p.waiting.empty()) return;
  sections->addWidget(divider());
  auto* box = column(6);
  box->addWidget(new Eyebrow("Waiting"));
  for (const auto& group : p.waiting) {
    auto* texts = column(1);
    texts->addWidget(
        new TextLabel(qs(group.text), body(12), Palette::ink(), Fit::middle, inner - 20));
    texts->addWidget(new TextLabel(qs(group.reason), body(11), Palette::soft()));
    box->addLayout(iconRow(icon("clock", Palette::straw()), texts));
  }
  sections->addWidget(padded(box, 16, 10, 16, 10));
}

void buildActivity(QVBoxLayout* sections, const Model::Panel& p, const Act& act) {
  sections->addWidget(divider());
  auto* box = column(6);
  box->addWidget(new Eyebrow("Lately"));
  // This section is drawn even when there is nothing to list, with a line saying so and the link
  // to the full list.
  if (p.activity.empty())
    box->addWidget(new TextLabel(Model::emptyActivity, body(12), Palette::soft()));
  for (const auto& entry : p.activity) {
    auto* texts = column(1);
    auto* text = new TextLabel(qs(entry.text), body(12), Palette::ink());
    text->setMostLines(2);
    texts->addWidget(text);
    if (!entry.detail.empty())
      texts->addWidget(
          new TextLabel(qs(entry.detail), body(11), Palette::soft(), Fit::middle, inner - 20));
    box->addLayout(iconRow(icon(entry.symbol, colour(entry.tone)), texts));
  }
  box->addWidget(actionButton("See all", LinkStyle{}, act([](auto& x) { x.seeAll(); })), 0,
                 Qt::AlignLeft);
  sections->addWidget(padded(box, 16, 10, 16, 10));
}

void buildFoot(QVBoxLayout* sections, const Model::Panel& p, const Act& act) {
  sections->addWidget(divider());
  auto* box = column(8);
  auto* buttons = row(8);
  buttons->addWidget(actionButton("Open in Files", smallSecondary(),
                                  act([](auto& x) { x.openInFinder(); }), p.finderOpenable));
  buttons->addWidget(
      actionButton("Settings", smallSecondary(), act([](auto& x) { x.openSettings(); })));
  buttons->addStretch();
  buttons->addWidget(actionButton("Quit", LinkStyle{}, act([](auto& x) { x.quit(); })));
  box->addLayout(buttons);
  box->addWidget(new TextLabel(qs(p.version), Palette::mono(10, QFont::Normal),
                               Palette::faded(Palette::soft(), 0.75), Fit::end),
                 0, Qt::AlignRight);
  sections->addWidget(padded(box, 16, 10, 16, 12));
}

}  // namespace

MenuBarPanelView::MenuBarPanelView(const MenuBarPanelModel::Panel& panel,
                                   MenuBarPanelActions* actions, QWidget* parent)
    : QWidget(parent), actions_(actions) {
  setFixedWidth(width);
  setAutoFillBackground(true);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, Palette::ground());
  setPalette(colors);
  layout_ = column(0);
  setLayout(layout_);
  draw(panel);
}

// The delegated constructor draws the first panel with model_ and tick_ still null. The model and
// the actions are kept as pointers, so both have to outlive the view.
MenuBarPanelView::MenuBarPanelView(MenuBarPanelModel& model, MenuBarPanelActions& actions,
                                   QWidget* parent)
    : MenuBarPanelView(model.panel.get(), &actions, parent) {
  model_ = &model;
  // The timer is made but not started: showEvent() starts it and hideEvent() stops it, so a hidden
  // panel does no polling.
  tick_ = new QTimer(this);
  tick_->setInterval(2000);
  connect(tick_, &QTimer::timeout, this, [this] {
    actions_->tick();
    model_->update();
  });
  watching_ = model.panel.subscribe([this](const MenuBarPanelModel::Panel& panel) { draw(panel); });
}

MenuBarPanelView::~MenuBarPanelView() {
  // Cancelled here, before the members and child widgets go, so that a change in the model cannot
  // call draw() on a half-destroyed view.
  watching_.cancel();
}

void MenuBarPanelView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!model_) return;
  actions_->opened();
  // The panel is brought up to date at once on opening, as the first tick is two seconds away.
  model_->update();
  tick_->start();
}

void MenuBarPanelView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (tick_) tick_->stop();
}

void MenuBarPanelView::draw(const MenuBarPanelModel::Panel& panel) {
  // The meter leaves the old content before that goes.
  if (meter_) {
    // The meter is a child of the old content and would be deleted with it. Making the view its
    // parent takes it out; buildSending() then puts it into the new content.
    meter_->hide();
    meter_->setParent(this);
  }
  if (!panel.sending) {
    // With nothing being sent the meter goes for good, so the next sending starts with a new one
    // at its own fraction. Deleting null does nothing.
    delete meter_;
    meter_ = nullptr;
  }
  replaceShown(layout_, content_, build(panel));
  // The panel grows and shrinks with its sections.
  layout_->activate();
  // activate() makes the layout take in the new content first, so the size used here is not the
  // old one. window() is this when the view stands alone, and then one resize is enough.
  adjustSize();
  if (window() != this) window()->adjustSize();
}

QWidget* MenuBarPanelView::build(const MenuBarPanelModel::Panel& p) {
  auto* content = new QWidget;
  auto* sections = column(0);
  content->setLayout(sections);
  const Act act{actions_};
  // From here the order of the calls is the order of the sections from top to bottom.
  buildHeader(sections, p);
  buildFinderAsk(sections, p, act);
  buildPermissionAsks(sections, p, act);
  buildRestart(sections, p, act);
  if (p.sending) buildSending(sections, *p.sending);
  buildProblems(sections, p, act);
  buildWaiting(sections, p);
  buildActivity(sections, p, act);
  buildFoot(sections, p, act);
  return content;
}

// The meter is the one kept from the last drawing, so that it slides.
void MenuBarPanelView::buildSending(QVBoxLayout* sections, const MenuBarPanelModel::Sending& s) {
  auto* box = column(8);
  if (s.ingest) buildIngestHeader(box, *s.ingest);
  // A new meter would slide up from 0, so its animation is moved to the end: at 0.6 it shows 0.6
  // at once. The kept one slides, say from 0.6 to 0.7, when the next panel comes.
  if (!meter_) {
    meter_ = new Meter(0, 6);
    meter_->setFraction(s.fraction);
    meter_->animation().setCurrentTime(Meter::animationMs);
  } else {
    meter_->setFraction(s.fraction);
  }
  box->addWidget(meter_);
  // draw() hid the meter explicitly, and Qt keeps such a widget hidden inside a new parent until
  // show() is called.
  meter_->show();
  buildSendingRows(box, s, Act{actions_});
  sections->addWidget(padded(box, 16, 0, 16, 12));
}

MenuBarPanelPlace::MenuBarPanelPlace(AppModel& model, WindowsModel& windows)
    : model_(std::make_unique<MenuBarPanelModel>(menuBarPanelPorts(model))),
      actions_(std::make_unique<MenuBarPanelActions>(menuBarPanelActionPorts(model, windows))) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // The place keeps to its layout's size hint, so it grows and shrinks as the view resizes itself.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  view_ = new MenuBarPanelView(*model_, *actions_);
  layout->addWidget(view_);
}

MenuBarPanelPlace::~MenuBarPanelPlace() {
  // Left to QWidget's destructor, the view would go after model_ and actions_, which are members
  // and are destroyed first. Its own destructor still cancels a subscription to the model, so it
  // is deleted here by hand.
  delete view_;
}

}  // namespace trov
