/*
 * Keeps a scrolling column of settings sections in step with the application model, rebuilding
 * just those whose content changed. A published change schedules redraw(), which asks which
 * sections are wanted, takes a Facts snapshot of each and compares it with the one its slot was
 * drawn from. Where they differ, tickInPlace() adjusts the existing widgets if it can; otherwise
 * place() swaps in a new widget from section() and the build functions. A value that a build
 * function draws must also be in facts(), or its section is not rebuilt when that value changes.
 */
#include "TrovUI/SettingsView.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QLocale>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "Platform/DateFormat.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/TrovMark.hpp"
#include "TrovDesign/ViewParts.hpp"
#include "TrovUI/PermissionViews.hpp"
#include "TrovUI/SettingsPanels.hpp"

namespace trov {

namespace {

using Section = SettingsViewModel::Section;
// Comes to 458: the fixed window width, less the 24 margin on either side, less 14 for the bar. It
// has to change together with setFixedSize() and the margins in the constructor.
constexpr int inner = 520 - 48 - 14;  // the padding and the scroll bar

QFont body(double size, QFont::Weight weight = QFont::Normal) {
  return Palette::body(size, weight);
}

SecondaryPill inkPill() {
  return SecondaryPill{};
}

// Shows a time given in minutes and hands back the hour and minute picked. If the hour and minute
// do not make a valid QTime, such as hour 24, the field starts at the current time instead.
// editingFinished also comes when the focus leaves, so picked can be called with an unchanged
// time.
QTimeEdit* timePicker(int minutes, std::function<void(SettingsViewModel::TimeOfDay)> picked) {
  const auto time = SettingsViewModel::timeOf(minutes);
  auto* edit = new QTimeEdit(QTime(time.hour, time.minute).isValid() ? QTime(time.hour, time.minute)
                                                                     : QTime::currentTime());
  // Hours and minutes as the machine's locale writes a short time.
  const QLocale locale(QString::fromStdString(personsLocale(LocaleUse::time)));
  QString format = locale.timeFormat(QLocale::ShortFormat);
  // Drops the seconds together with the separator before them: "h:mm:ss AP" becomes "h:mm AP",
  // "HH.mm.ss" becomes "HH.mm", and "HH:mm" stays as it is.
  format.remove(QRegularExpression(QStringLiteral("[:.]?s+")));
  edit->setDisplayFormat(format);
  edit->setLocale(locale);
  edit->setFont(body(13));
  // Picked once the person is done with the field, not at each keystroke.
  QObject::connect(edit, &QTimeEdit::editingFinished, edit, [edit, picked = std::move(picked)] {
    const QTime t = edit->time();
    picked({t.hour(), t.minute()});
  });
  return edit;
}

}  // namespace

// An empty fetch is replaced by one that asks the model's drops for the folders. That default and
// the subscriptions below refer to the model, which therefore has to outlive the view.
SettingsView::SettingsView(AppModel& model, FinderPanelModel::Fetch fetch, QWidget* parent)
    : QWidget(parent),
      model_(model),
      view_(settingsViewPorts(model)),
      server_(settingsPorts(model)),
      finder_(
          finderPanelPorts(model),
          fetch ? std::move(fetch) : [&model](FinderPanelModel::Answer answer) {
            model.drops().fetchFolders("", std::move(answer));
          }) {
  setFixedSize(520, 640);
  auto* outer = column(0);
  setLayout(outer);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  // The bar is there even when everything fits, so the width left for the content does not jump as
  // sections come and go, and the fixed inner width stays right.
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, Palette::ground());
  colors.setColor(QPalette::Base, Palette::ground());
  scroll->setPalette(colors);
  setPalette(colors);
  setAutoFillBackground(true);
  // Kept in holder_ because redraw() has to lay it out again at once after a change.
  auto* holder = holder_ = new QWidget;
  holder->setAutoFillBackground(true);
  holder->setPalette(colors);
  auto* layout = column(0);
  layout->setContentsMargins(24, 24, 24, 24);
  holder->setLayout(layout);

  auto* box = column(18);
  auto* content = holding(box);
  content->setFixedWidth(inner);
  auto* header = row(10);
  header->addWidget(new TrovMark(Palette::moss(), Palette::lamp(), 26));
  QFont title = Palette::heading(18, QFont::ExtraBold);
  title.setLetterSpacing(QFont::AbsoluteSpacing, -0.6);
  header->addWidget(new TextLabel("Trov", title, Palette::ink(), Fit::end));
  header->addStretch();
  header->addWidget(new TextLabel(qs(AppVersion::display()), Palette::mono(11, QFont::Normal),
                                  Palette::soft(), Fit::end));
  box->addLayout(header);
  // The sections get a layout of their own below the header, so a slot's index in slots_ is also
  // its index in this layout.
  sections_ = column(18);
  box->addLayout(sections_);
  layout->addWidget(content);
  layout->addStretch();
  scroll->setWidget(holder);
  scroll_ = scroll;
  outer->addWidget(scroll);

  // Comes before the first redraw(), since buildServer() fills its field from the draft.
  server_.shown();
  // Gathers changes into one redraw: the first sets pending_ and starts a timer of zero, and those
  // that follow in the same turn of the event loop return at once. Three values changed by one
  // action thus cost one redraw, which runs after the handlers that changed them. With this as its
  // context, the timer does nothing once the view is gone.
  auto again = [this](const auto&) {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
      pending_ = false;
      redraw();
    });
  };
  // A published value newly read by facts() needs a subscription here, or its section waits for
  // some other change to be redrawn.
  watching_.push_back(model.observeConnected(again));
  watching_.push_back(model.observeSettings(again));
  watching_.push_back(model.checkingServer.subscribe(again));
  watching_.push_back(model.serverCheck.subscribe(again));
  watching_.push_back(model.cacheReport.subscribe(again));
  watching_.push_back(model.lastFreed.subscribe(again));
  watching_.push_back(model.serverSource.subscribe(again));
  watching_.push_back(model.lanNodes.subscribe(again));
  watching_.push_back(model.finder().state.subscribe(again));
  watching_.push_back(model.finder().held.subscribe(again));
  watching_.push_back(model.finder().disconnectedReason.subscribe(again));
  watching_.push_back(model.updater().updateState().subscribe(again));
  redraw();
}

void SettingsView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The draft of the server field starts again from the settings. The cache
  // is measured by the window's own model at each showing.
  server_.shown();
  // Typing changes the draft but not the settings, so the facts could still be equal and old text
  // would stay in the field. Without facts the slot matches nothing, and the redraw() below builds
  // it anew.
  for (Slot& slot : slots_)
    if (slot.which == Section::server) slot.facts.reset();
  model_.checkServer();
  // Redraws again when the finder model calls back; the redraw() below does not wait for that.
  finder_.appeared([this] { redraw(); });
  redraw();
}

// The values one section is drawn from, as a snapshot for redraw() to compare. The fields are
// shared between sections: text is the account line for one, the speed, the cache report or the
// server address for others. Fields a section does not use keep their defaults and so compare
// equal.
SettingsView::Facts SettingsView::facts(Section which) const {
  const AppSettings& settings = model_.settings();
  Facts f;
  switch (which) {
    case Section::connection:
      f.connected = model_.isConnected();
      f.flag = model_.checkingServer.get();
      f.text = SettingsViewModel::accountLine(settings);
      f.server = ServerPanelModel::shape(serverPanelPorts(model_));
      break;
    // With facts that stay at their defaults, these two sections are kept as built for as long as
    // they are wanted. The log section has only buttons and nothing that could change.
    case Section::thisMac:
    case Section::log:
      break;  // the permission rows redraw themselves
    case Section::speed:
      f.flag = settings.limitOn;
      f.text = SettingsViewModel::speedText(settings.limitMBps);
      break;
    case Section::schedule:
      f.hours = settings.officeHours;
      break;
    case Section::finder:
      f.finder = finder_.shape();
      break;
    case Section::storage:
      f.text = model_.cacheReport.get().describe();
      f.more = model_.lastFreed.get();
      break;
    case Section::add:
      f.connected = model_.isConnected();
      break;
    case Section::updates: {
      UpdaterPort& updater = model_.updater();
      f.updates = SettingsViewModel::updates(updater.updateState().get(), updater.role());
      f.flag = model_.autoUpdateSwitch().get();
      break;
    }
    case Section::advanced:
      f.flag = SettingsViewModel::diagnosticsOn(settings);
      break;
    case Section::server:
      // The saved address, not the draft, so typing in the field does not rebuild the section
      // under the person's hands.
      f.text = settings.serverURL;
      break;
  }
  return f;
}

// Works in three passes: carry over the slots still wanted, take out the widgets of the rest, then
// build what is new or changed. Going from connection and server to connection, speed and server,
// the first and last keep their widgets, speed gets an empty slot, and only speed is built, unless
// the facts of the others changed too.
void SettingsView::redraw() {
  const auto wanted = SettingsViewModel::sections(model_.isConnected(), model_.updater().role());
  // The scroll position survives the sections that change above it.
  const int scrolledTo = scroll_->verticalScrollBar()->value();
  bool changed = false;
  std::vector<Slot> next;
  for (const Section s : wanted) {
    const auto old = std::find_if(slots_.begin(), slots_.end(),
                                  [s](const Slot& slot) { return slot.which == s; });
    if (old != slots_.end()) {
      next.push_back(*old);
      // The slot now lives in next. Clearing the pointer marks it as taken over, so the loop below
      // removes only the widgets nobody claimed.
      old->widget = nullptr;
    } else {
      next.push_back(Slot{.which = s});
    }
  }
  for (Slot& gone : slots_) {
    if (!gone.widget) continue;
    replaceShown(sections_, gone.widget, nullptr);
    changed = true;
  }
  slots_ = std::move(next);
  // Goes from top to bottom, so the widgets of all earlier slots are in place and at is the right
  // index to insert at. This relies on the kept sections staying in the same order relative to
  // each other.
  for (int at = 0; at < static_cast<int>(slots_.size()); ++at) {
    Slot& slot = slots_[static_cast<std::size_t>(at)];
    Facts now = facts(slot.which);
    if (slot.widget && slot.facts == now) continue;
    // The order of the tests matters: tickInPlace() reads both the widget and the old facts
    // without checking them.
    if (slot.widget && slot.facts && tickInPlace(slot, now)) continue;
    place(slot, at, std::move(now));
    changed = true;
  }
  // With nothing placed or removed, the layout and the scroll bar are left alone.
  if (!changed) return;
  // Lays the sections out now, not at a later event, before the old position is put back;
  // setValue() limits what it is given to the range the bar has at that moment.
  holder_->layout()->activate();
  scroll_->verticalScrollBar()->setValue(scrolledTo);
}

// Builds the section and puts it at index at, in place of the slot's old widget if there is one.
// The facts were taken by the caller before building and become the ones the next redraw()
// compares with.
void SettingsView::place(Slot& slot, int at, Facts facts) {
  // The focus moves to the same control of the new section.
  QWidget* focused = QApplication::focusWidget();
  int focusAt = -1;
  if (slot.widget && focused && slot.widget->isAncestorOf(focused)) {
    // The control is remembered by its position among all child widgets, so a section has to
    // create them in the same order each time. If the focused one was number 4 and the new section
    // has only 3, the focus is not set.
    const auto controls = slot.widget->findChildren<QWidget*>();
    focusAt = static_cast<int>(controls.indexOf(focused));
  }
  QWidget* built = section(slot.which);
  ++built_;
  if (slot.widget) {
    sections_->removeWidget(slot.widget);
    // The control whose signal led here may be inside the old section, so it is hidden now and
    // deleted only from the event loop.
    slot.widget->hide();
    slot.widget->deleteLater();
  }
  slot.widget = built;
  slot.facts = std::move(facts);
  sections_->insertWidget(at, built);
  if (focusAt >= 0) {
    const auto controls = built->findChildren<QWidget*>();
    if (focusAt < controls.size()) controls[focusAt]->setFocus(Qt::OtherFocusReason);
  }
}

// A folder ticked or unticked in "Folders to show" is already drawn by its
// own box; only the "Show everything" link may come or go.
bool SettingsView::tickInPlace(Slot& slot, const Facts& next) {
  if (slot.which != Section::finder) return false;
  // A copy of the new shape with the ticks and the link set back to their old values, so the
  // comparison sees only other differences. Unticking the first folder changes its shown and
  // perhaps showEverything; both are evened out, the shapes match, and the section stays. A new
  // name, chip or state still differs and leads to a rebuild.
  FinderPanelModel::Shape same = next.finder;
  const auto& old = slot.facts->finder;
  // Checked first, because the loop below uses the same index into both lists.
  if (same.rows.size() != old.rows.size()) return false;
  for (std::size_t i = 0; i < same.rows.size(); ++i) same.rows[i].shown = old.rows[i].shown;
  same.showEverything = old.showEverything;
  if (same != old) return false;
  for (auto* tick : slot.widget->findChildren<QCheckBox*>()) {
    for (const auto& folder : next.finder.rows) {
      if (tick->accessibleName() != qs(folder.name) || tick->isChecked() == folder.shown) continue;
      // Without this, moving the box would fire toggled and send the value back to the finder
      // model as if the person had clicked.
      const QSignalBlocker quiet(tick);
      tick->setChecked(folder.shown);
    }
  }
  // Found by the wording used in picker() in SettingsPanels.cpp. The folders' boxes are buttons
  // too, but have no text, so a folder of that name is not mistaken for the link.
  for (auto* link : slot.widget->findChildren<QAbstractButton*>())
    if (link->text() == "Show everything") link->setVisible(next.finder.showEverything);
  // Stored even though nothing was rebuilt, or the next redraw() would compare with the state
  // before the tick.
  slot.facts = next;
  return true;
}

// Builds a section from the current state: its title, then its controls. The caller owns placing
// it. The handlers connected inside use this view, and go when the widget is deleted.
QWidget* SettingsView::section(Section which) {
  auto* box = column(8);
  auto* holder = holding(box);
  box->addWidget(new Eyebrow(qs(SettingsViewModel::title(which))));
  switch (which) {
    case Section::connection:
      buildConnection(box);
      break;
    case Section::thisMac:
      box->addWidget(new ThisMacPanel(model_));
      break;
    case Section::speed:
      buildSpeed(box);
      break;
    case Section::schedule:
      buildSchedule(box);
      break;
    case Section::finder:
      buildFinder(box);
      break;
    case Section::storage:
      buildStorage(box);
      break;
    case Section::add:
      box->addWidget(actionButton(
                         "Add Files or Folders\u2026", inkPill(),
                         [this] { model_.drops().chooseFiles(); }, model_.isConnected()),
                     0, Qt::AlignLeft);
      break;
    case Section::updates:
      buildUpdates(box);
      break;
    case Section::log:
      buildLog(box);
      break;
    case Section::advanced:
      buildAdvanced(box);
      break;
    case Section::server:
      buildServer(box);
      break;
  }
  return holder;
}

void SettingsView::buildConnection(QVBoxLayout* box) {
  if (model_.isConnected())
    box->addWidget(new TextLabel(qs(SettingsViewModel::accountLine(model_.settings())), body(13),
                                 Palette::ink()));
  box->addWidget(serverPanel(ServerPanelModel::shape(serverPanelPorts(model_))));
  auto* buttons = row(8);
  if (model_.isConnected()) {
    const bool checking = model_.checkingServer.get();
    // Disabled while a check runs, so the button cannot start a second one. checkingServer is
    // among the facts, which brings the section back with the button enabled.
    buttons->addWidget(actionButton(
        SettingsViewModel::checkTitle(checking), inkPill(), [this] { model_.checkServer(); },
        !checking));
    buttons->addWidget(actionButton("Disconnect this computer",
                                    SecondaryPill{.tint = Palette::rust()},
                                    [this] { model_.session().disconnect(); }));
  } else {
    buttons->addWidget(actionButton("Sign in", PrimaryPill{}, [this] { view_.signIn(); }));
  }
  buttons->addStretch();
  box->addLayout(buttons);
}

// limitOn and the speed text are both among the facts, so switching the limit rebuilds the
// section, and that is how the field becomes enabled or disabled.
void SettingsView::buildSpeed(QVBoxLayout* box) {
  const AppSettings& settings = model_.settings();
  box->addWidget(settingsToggle("Limit upload speed", settings.limitOn,
                                [this](bool on) { view_.setLimitOn(on); }));
  auto* line = row(8);
  auto* field = new TrovField;
  field->setFixedWidth(90);
  field->setText(qs(SettingsViewModel::speedText(settings.limitMBps)));
  field->setEnabled(settings.limitOn);
  // Fires on Return and when the focus leaves. Text from which speedValue() gets no number leaves
  // the setting as it was.
  connect(field, &QLineEdit::editingFinished, field, [this, field] {
    if (const auto value = SettingsViewModel::speedValue(field->text().toStdString()))
      view_.setSpeed(*value);
  });
  line->addWidget(field);
  line->addWidget(new TextLabel("MB/s", body(13), Palette::soft(), Fit::end));
  line->addStretch();
  box->addLayout(line);
}

void SettingsView::buildSchedule(QVBoxLayout* box) {
  const OfficeHours& hours = model_.settings().officeHours;
  box->addWidget(settingsToggle("Only outside office hours", hours.onlyOutside,
                                [this](bool on) { view_.setOnlyOutside(on); }));
  auto* times = row(10);
  auto* line = holding(times);
  times->addWidget(new TextLabel("Office hours", body(13), Palette::soft(), Fit::end));
  times->addWidget(timePicker(hours.startMinute, [this](auto t) { view_.setStart(t); }));
  times->addWidget(new TextLabel("to", body(13), Palette::soft(), Fit::end));
  times->addWidget(timePicker(hours.endMinute, [this](auto t) { view_.setEnd(t); }));
  times->addStretch();
  // Disabling the holder disables the labels and both time fields in it at once.
  line->setEnabled(hours.onlyOutside);
  box->addWidget(line);
}

void SettingsView::buildFinder(QVBoxLayout* box) {
  // A reference to the object the model hands out, not to a local one, so the buttons can still
  // use it long after this function has returned.
  FinderMount& finder = model_.finder();
  box->addWidget(finderPanel(
      finder_.shape(), FinderPanelActions{
                           .setSwitch = [this](bool on) { finder_.setSwitch(on); },
                           .setShown = [this](const std::string& name,
                                              bool shown) { finder_.setShown(name, shown); },
                           .showEverything = [this] { finder_.showEverything(); },
                           .openInFinder = [&finder] { finder.reveal(); },
                           .openExtensionSettings = [&finder] { finder.openExtensionSettings(); },
                       }));
}

void SettingsView::buildStorage(QVBoxLayout* box) {
  box->addWidget(new TextLabel(qs(model_.cacheReport.get().describe()), body(13), Palette::ink()));
  auto* line = row(10);
  line->addWidget(
      actionButton("Free up space", inkPill(), [this] { model_.housekeeping().freeUpSpace(); }));
  // The result of the last clean-up, once there is one. lastFreed is subscribed to and among the
  // facts, so a new result rebuilds the section and appears here.
  if (const auto& freed = model_.lastFreed.get())
    line->addWidget(new TextLabel(qs(*freed), body(12), Palette::soft()), 1);
  else
    line->addStretch();
  box->addLayout(line);
}

void SettingsView::buildUpdates(QVBoxLayout* box) {
  UpdaterPort& updater = model_.updater();
  // Only its get and set are used: the value now, for the first state of the box, and a copy of
  // the setter for later changes.
  const BoolBinding autoUpdate = model_.autoUpdateSwitch();
  box->addWidget(
      updatesPanel(SettingsViewModel::updates(updater.updateState().get(), updater.role()),
                   autoUpdate.get(), autoUpdate.set, [&updater] { updater.pressed(); }));
}

void SettingsView::buildLog(QVBoxLayout* box) {
  auto* line = row(8);
  line->addWidget(actionButton("Open the log", inkPill(), [this] { model_.openLog(); }));
  line->addWidget(actionButton("Show in Files", inkPill(), [this] { model_.revealLog(); }));
  line->addStretch();
  box->addLayout(line);
}

void SettingsView::buildAdvanced(QVBoxLayout* box) {
  auto* part = column(4);
  part->addWidget(settingsToggle("Send diagnostics to Trov",
                                 SettingsViewModel::diagnosticsOn(model_.settings()),
                                 [this](bool on) { view_.setDiagnostics(on); }));
  part->addWidget(new TextLabel(SettingsViewModel::diagnosticsNote, body(12), Palette::soft()));
  box->addLayout(part);
}

// The field edits a draft held by server_, and the settings are left to commit() and useDefault().
// After either one the field and the hint are read back from server_, so they show what it made of
// the text.
void SettingsView::buildServer(QVBoxLayout* box) {
  auto* part = column(6);
  auto* line = row(8);
  auto* field = new TrovField;
  field->setFont(Palette::mono(12, QFont::Normal));
  field->setText(qs(server_.draft()));
  QFont system = font();
  system.setPointSizeF(typePoints(11));
  auto* hint = new TextLabel(ServerFieldModel::hint, system, Palette::soft());
  hint->setVisible(server_.wrong());
  // textEdited comes only from the person's typing, not from setText(), so the read-backs below do
  // not return as edits. A hint on screen goes away with the first change and is judged again on
  // the next commit.
  connect(field, &QLineEdit::textEdited, field, [this, hint](const QString& text) {
    server_.edit(text.toStdString());
    hint->setVisible(false);
  });
  // Runs on Return only; leaving the field keeps the draft uncommitted. If the commit changes the
  // saved address, the section is rebuilt from the timer in a later turn, so field and hint are
  // still there for the two lines after it.
  const auto commit = [this, field, hint] {
    server_.commit();
    field->setText(qs(server_.draft()));
    hint->setVisible(server_.wrong());
  };
  connect(field, &QLineEdit::returnPressed, field, commit);
  line->addWidget(field, 1);
  line->addWidget(actionButton("Default", SecondaryPill{.small = true}, [this, field, hint] {
    server_.useDefault();
    field->setText(qs(server_.draft()));
    hint->setVisible(server_.wrong());
  }));
  part->addLayout(line);
  part->addWidget(hint);
  box->addLayout(part);
}

}  // namespace trov
