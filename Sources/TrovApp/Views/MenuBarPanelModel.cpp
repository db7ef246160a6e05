/*
 * Turns a snapshot of the app's state into the finished text and rows of the menu-bar panel, and
 * carries out the panel's clicks. Followed sources trigger update(), which collects inputs(), runs
 * the pure compute() and publishes the panel only if it differs from the one shown. The one-line
 * verdict comes from a single ordered list of rules, and the section on transfers is built only
 * while the engine or the Finder side sends. The actions change no panel themselves: they call the
 * engine, mount, updater or windows, and what these then publish brings the panel up to date.
 */
#include "TrovApp/Views/MenuBarPanelModel.hpp"

#include <algorithm>

#include "TrovApp/App/AppModel.hpp"  // ServerCheck
#include "TrovApp/App/AppVersion.hpp"
#include "TrovApp/App/UpdaterPort.hpp"
#include "TrovApp/Views/EngineSending.hpp"
#include "TrovApp/Views/HistoryRowModel.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Model/SyncProblem.hpp"

namespace trov {

namespace {

constexpr const char* dot = " \u00B7 ";

// "One x" for one, else the number and the plural phrase.
std::string oneOr(std::size_t n, const std::string& one, const std::string& many) {
  // The plural phrase brings its own leading space: 3 with " things need a look" gives "3 things
  // need a look". Zero would give "0 things need a look", so callers check for it first.
  return n == 1 ? one : std::to_string(n) + many;
}

// The slash added at the end flushes the last part, and empty parts are skipped: "a/b//" gives
// "b". An empty path or "/" gives an empty string, which sendingSection() replaces with the
// client's name.
std::string lastComponent(const std::string& path) {
  std::string last, part;
  for (const char c : path + "/") {
    if (c != '/') {
      part += c;
      continue;
    }
    if (!part.empty()) last = part;
    part.clear();
  }
  return last;
}

// A running ingest names its drive and hides the counts, even if the Finder side sends as well.
// Otherwise both sources are added up: 70 bytes left in the engine and 30 in the Finder make 100
// to go. The engine's bytes count only while it sends, so a finished job's totals do not leak in.
std::string sendingSentence(const MenuBarPanelModel::Inputs& in, bool sending) {
  if (in.job && in.job->ingest && sending) return "Ingesting " + in.job->ingest->drive;
  const std::int64_t uploads = filesUnderWay(sending, in.overall, in.sync);
  const std::int64_t toGo = (sending ? in.overall.bytesTotal - in.overall.bytesDone : 0) +
                            in.sync.bytesTotal() - in.sync.bytesDone();
  if (uploads != 0) {
    std::string line = "Sending " + Format::count(uploads, "file");
    if (toGo >= 1) line += ", " + Format::bytes(toGo) + " to go";
    return line;
  }
  // Only folder creations, renames, moves and bins: no files.
  return changesUnderWay(in.sync.sending.size());
}

// The last check asked the trov and it did not answer; a check made while
// signed out asks nothing.
bool unreachable(const std::optional<ServerCheck>& check) {
  return check && check->problem && check->asked;
}

// Line and tone are chosen together, so that the words and their colour come from the same rule.
struct Judgement {
  std::string line;
  Tone tone;
};

// The first rule that matches wins, so the order is the priority: being signed out hides
// everything else, and a hold hides a pause. With a conflict and two sync problems, only the
// conflict is told. Moving a rule changes what the person sees whenever two hold at once.
Judgement judge(const MenuBarPanelModel::Inputs& in) {
  const bool sending = MenuBarPanelModel::engineSending(in);
  if (!in.connected) return {"Not signed in", Tone::rust};
  if (in.hold) return {*in.hold, Tone::straw};
  // Stands before the sending rule, which a paused job with work left would also match. It wins
  // even while the Finder side sends.
  if (in.job && in.job->isPaused && sending) return {"Paused", Tone::straw};
  if (sending || !in.sync.sending.empty()) return {sendingSentence(in, sending), Tone::moss};
  if (in.overall.filesConflict >= 1)
    return {in.overall.filesConflict == 1
                ? "One file needs a decision"
                : std::to_string(in.overall.filesConflict) + " files need a decision",
            Tone::rust};
  // Counts Trov's own troubles with those of single changes: two sync problems and an unsaved
  // queue make "3 things need a look". Zero is false and falls through to the next rule.
  if (const std::size_t problems =
          in.sync.problems.size() + (in.saveProblem ? 1 : 0) + (in.updateStuck ? 1 : 0))
    return {oneOr(problems, "One thing needs a look", " things need a look"), Tone::rust};
  if (!in.sync.waiting.empty())
    return {oneOr(in.sync.waiting.size(), "One file waiting to send", " files waiting to send"),
            Tone::straw};
  // All is not well while the connection check says the trov does not
  // answer, whatever the Finder side shows: the settings' own words for it.
  if (in.unreachable) return {"Cannot reach the trov", Tone::rust};
  using Kind = FinderMount::State::Kind;
  // With no transfers or troubles left to tell, the mount's state decides the line.
  switch (in.finder.kind) {
    case Kind::on:
      return {"Up to date", Tone::moss};
    case Kind::failed:
      return {in.finder.failure, Tone::rust};
    case Kind::off:
      // Off while the setting is on means the mount has yet to follow; off with the setting off is
      // the person's choice, hence the neutral tone.
      return in.finderOn ? Judgement{"Setting up", Tone::straw}
                         : Judgement{"Not in the file manager", Tone::soft};
    case Kind::working:
      return {"Setting up", Tone::straw};
    case Kind::needsPermission:
      return {"Needs switching on in Settings", Tone::straw};
  }
  return {"", Tone::soft};
}

MenuBarPanelModel::Sending sendingSection(const MenuBarPanelModel::Inputs& in, bool sending) {
  MenuBarPanelModel::Sending section;
  const auto& overall = in.overall;
  if (in.job && in.job->ingest && sending) {
    std::string folder = lastComponent(in.job->destination);
    if (folder.empty()) folder = in.clientName;
    // Only verified items count as checked, against all items of the job: 3 verified out of 10
    // read "3 of 10 checked". The percentage beside it covers the engine's bytes alone, whereas
    // the section's fraction below also takes in the Finder's.
    const auto verified = std::count_if(in.job->items.begin(), in.job->items.end(),
                                        [](auto& i) { return i.state == ItemState::verified; });
    section.ingest = MenuBarPanelModel::IngestHeader{
        .title = in.job->ingest->drive + " \u2192 " + folder,
        .percent =
            Format::percent(overall.bytesTotal < 1 ? 0.0
                                                   : static_cast<double>(overall.bytesDone) /
                                                         static_cast<double>(overall.bytesTotal)),
        .checked = Format::number(verified) + " of " +
                   Format::number(static_cast<std::int64_t>(in.job->items.size())) + " checked"};
  }
  section.fraction = MenuBarPanelModel::combinedFraction(in);
  // One row at a time: the engine's row takes the place of the Finder's while the engine sends.
  // Without a current Finder change, neither row is set.
  if (!sending) {
    if (const auto current = in.sync.current()) {
      MenuBarPanelModel::FinderRow row{.name = current->name(), .timeLeft = {}};
      if (in.finderSecondsLeft) row.timeLeft = "about " + Format::timeLeft(*in.finderSecondsLeft);
      section.finder = row;
    }
  } else {
    const bool paused = in.job && in.job->isPaused;
    section.engine =
        MenuBarPanelModel::EngineRow{MenuBarPanelModel::sendingLine(overall, paused), paused};
  }
  // Cut to the first three in the job's order; as one is decided, the next moves up on a later
  // recompute.
  section.decisions = MenuBarPanelModel::decisions(in.job);
  if (section.decisions.size() > 3) section.decisions.resize(3);
  if (overall.filesFailed >= 1)
    section.failed = Format::count(overall.filesFailed, "file") + " failed";
  return section;
}

}  // namespace

bool MenuBarPanelModel::engineSending(const Inputs& in) {
  return trov::engineSending(in.job, in.overall);
}

std::string MenuBarPanelModel::stateLine(const Inputs& in) {
  return judge(in).line;
}

Tone MenuBarPanelModel::stateTone(const Inputs& in) {
  return judge(in).tone;
}

// Same sum as the menu-bar label's, but with no bytes to count it gives 0 instead of nothing, as
// the panel's bar needs a number. Capped at 1 in case more bytes are done than were announced.
double MenuBarPanelModel::combinedFraction(const Inputs& in) {
  const bool sending = engineSending(in);
  const std::int64_t total = (sending ? in.overall.bytesTotal : 0) + in.sync.bytesTotal();
  const std::int64_t done = (sending ? in.overall.bytesDone : 0) + in.sync.bytesDone();
  if (total < 1) return 0;
  return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

// While paused, rate and time left are dropped and only the remainder is told: 30 of 100 bytes
// done leaves 70 to go. While running, each of the two is added only when the engine has it.
std::string MenuBarPanelModel::sendingLine(const TransferEngine::Overall& overall, bool paused) {
  if (paused)
    return "Paused" + std::string(dot) + Format::bytes(overall.bytesTotal - overall.bytesDone) +
           " to go";
  std::string line = Format::bytes(overall.bytesDone) + " of " + Format::bytes(overall.bytesTotal);
  if (overall.rate > 0) line += dot + Format::rate(overall.rate);
  if (overall.secondsLeft) line += dot + Format::timeLeft(*overall.secondsLeft) + " left";
  return line;
}

// Keeps the item's id beside its name, since the answer goes back through
// MenuBarPanelActions::decide() by id.
std::vector<MenuBarPanelModel::Decision> MenuBarPanelModel::decisions(
    const std::optional<TransferJob>& job) {
  std::vector<Decision> out;
  if (!job) return out;
  for (const auto& item : job->items)
    if (item.state == ItemState::conflict) out.push_back({item.id, item.name()});
  return out;
}

std::string MenuBarPanelModel::icon(const std::string& kind) {
  // The panel's recent rows show an entry as the Activity window does.
  return HistoryRowModel::symbolFor(kind);
}

MenuBarPanelModel::Panel MenuBarPanelModel::compute(const Inputs& in) {
  Panel p;
  const bool sending = engineSending(in);
  p.title = in.clientName.empty() ? "Trov" : in.clientName;
  const Judgement judgement = judge(in);
  p.stateLine = judgement.line;
  p.stateTone = judgement.tone;

  // Signed out, the panel asks for neither the Finder nor permissions; the state line already says
  // what comes first.
  if (in.connected) {
    using Kind = FinderMount::State::Kind;
    if (in.finder.kind == Kind::off && !in.finderOn) p.finderAsk = FinderAsk::showInFinder;
    if (in.finder.kind == Kind::needsPermission) p.finderAsk = FinderAsk::needsPermission;
    for (const Permission permission : in.panelAsks) {
      // Every permission other than the network one gets the drive wording, so a new kind needs
      // its own case here.
      const bool network = permission == Permission::network;
      p.permissionAsks.push_back(
          {permission, network ? "wifi" : "externaldrive",
           network ? "Trov can\u2019t look for the trov on this network"
                   : "Trov can\u2019t read drives and cards",
           network ? "Files still go, the long way round." : "Ingest needs it."});
    }
  }
  // A newer copy already installed wins over a staged update when both wait.
  p.restart = in.restartWaiting ? Restart::installedCopy
              : in.updateReady  ? Restart::staged
                                : Restart::none;
  if (sending || !in.sync.sending.empty()) p.sending = sendingSection(in, sending);

  if (in.saveProblem) {
    std::string reason = *in.saveProblem;  // the store's words, as a sentence
    // Raises a plain ASCII first letter only: "disk full" becomes "Disk full". Other first
    // characters stay as they are, and the empty check guards the index.
    if (!reason.empty() && reason[0] >= 'a' && reason[0] <= 'z') reason[0] -= 'a' - 'A';
    p.queueProblem = NoteRow{"exclamationmark.circle", "Could not save the queue",
                             reason + ". Trov tries again every few seconds."};
  }
  if (in.updateStuck)
    p.updateProblem = NoteRow{"exclamationmark.circle", "Could not update Trov",
                              *in.updateStuck + ". It is offered again once that has changed."};
  // Shows the first three; a change without a reason of its own gets the general one.
  for (std::size_t i = 0; i < in.sync.problems.size() && i < 3; ++i) {
    const SyncOp& op = in.sync.problems[i];
    p.problems.push_back({op, op.kind == SyncOp::Kind::upload ? "doc" : "folder", op.name(),
                          op.reason.value_or(std::string(SyncProblem::stuck))});
  }
  // Five problems show three rows and "and 2 more". The size is unsigned, so the test for four or
  // more also keeps the subtraction from wrapping.
  if (in.sync.problems.size() >= 4)
    p.moreProblems = "and " + std::to_string(in.sync.problems.size() - 3) + " more";

  const auto groups = in.sync.waitingGroups();
  for (std::size_t i = 0; i < groups.size() && i < 3; ++i) {
    std::string label = groups[i].folder;
    // An empty folder name falls back to the client's name, and to "the trov" if that is empty
    // too.
    if (label.empty()) label = in.clientName.empty() ? "the trov" : in.clientName;
    p.waiting.push_back(
        {Format::count(groups[i].count, "file") + " for " + label, groups[i].reason});
  }

  for (std::size_t i = 0; i < in.activity.size() && i < 5; ++i) {
    const ActivityEntry& entry = in.activity[i];
    // Place and time are collected first and joined after, so that a missing one leaves no stray
    // separator.
    std::vector<std::string> parts;
    if (entry.place && !entry.place->empty()) parts.push_back(*entry.place);
    if (auto when = SharedActivity::when(entry.at, in.now); !when.empty()) parts.push_back(when);
    std::string detail;
    for (const auto& part : parts) detail += (detail.empty() ? "" : dot) + part;
    p.activity.push_back({entry.id.uuidString(), icon(entry.kind),
                          entry.kind == "put" ? Tone::moss : Tone::soft, entry.text, detail});
  }
  p.finderOpenable = in.finder.kind == FinderMount::State::Kind::on;
  p.version = in.version;
  return p;
}

// Any change recomputes the whole panel. The clock and finderSecondsLeft are read but not
// followed, so the times they give move on only with another change or a call to update() from
// outside.
MenuBarPanelModel::MenuBarPanelModel(Ports ports) : ports_(std::move(ports)) {
  auto again = [this](const auto&) { update(); };
  TransferEngine& engine = ports_.engine;
  watching_.push_back(ports_.sync.subscribe(again));
  watching_.push_back(ports_.activity.subscribe(again));
  watching_.push_back(ports_.restartWaiting.subscribe(again));
  watching_.push_back(ports_.connected.observe(again));
  watching_.push_back(ports_.settings.observe(again));
  watching_.push_back(ports_.permissions.states.subscribe(again));
  watching_.push_back(ports_.finder.state.subscribe(again));
  watching_.push_back(engine.job.subscribe(again));
  watching_.push_back(engine.overall.subscribe(again));
  watching_.push_back(engine.hold.subscribe(again));
  watching_.push_back(engine.saveProblem.subscribe(again));
  watching_.push_back(ports_.serverCheck.subscribe(again));
  watching_.push_back(ports_.updater.updateState().subscribe(again));
  update();
}

MenuBarPanelModel::Inputs MenuBarPanelModel::inputs() const {
  TransferEngine& engine = ports_.engine;
  // Designated initializers must keep the order in which Inputs declares its fields. The time is
  // taken from the queue's clock, and compute() reads no clock itself.
  return Inputs{.connected = ports_.connected.get(),
                .clientName = ports_.settings.get().clientName,
                .finderOn = ports_.settings.get().finderOn,
                .sync = ports_.sync.get(),
                .finderSecondsLeft = ports_.finderSecondsLeft(),
                .activity = ports_.activity.get(),
                .job = engine.job.get(),
                .overall = engine.overall.get(),
                .hold = engine.hold.get(),
                .saveProblem = engine.saveProblem.get(),
                .unreachable = unreachable(ports_.serverCheck.get()),
                .finder = ports_.finder.state.get(),
                .panelAsks = ports_.permissions.panelAsks(),
                .restartWaiting = ports_.restartWaiting.get(),
                .updateReady = ports_.updater.ready(),
                .updateStuck = ports_.updater.swapStuck(),
                .version = AppVersion::display(),
                .now = ports_.queue.clock().now()};
}

void MenuBarPanelModel::update() {
  Panel next = compute(inputs());
  // Compares the whole panel, so a progress step too small to alter a text or the fraction causes
  // no redraw.
  if (next != panel.get()) panel.set(std::move(next));
}

void MenuBarPanelActions::opened() {
  ports_.refreshActivity();
  ports_.refreshSync();
  // Permissions are refreshed from the mount's callback, which may come late. The lifeline is
  // taken now and asked then, before the reference is touched; without it, an answer after the
  // application has gone would reach a dead object.
  ports_.finder.refresh([alive = ports_.lifeline(), &permissions = ports_.permissions] {
    if (alive()) permissions.refresh({});
  });
}

// Lighter than opened(): the sync state, the mount and the permissions are not asked again.
void MenuBarPanelActions::tick() {
  ports_.refreshActivity();
}

void MenuBarPanelActions::showInTheFinder() {
  ports_.setFinderSwitch(true);
}

void MenuBarPanelActions::openExtensionSettings() {
  ports_.windows.closeMenuBarPanel();
  ports_.finder.openExtensionSettings();
}

void MenuBarPanelActions::openPermissionSettings(Permission permission) {
  ports_.windows.closeMenuBarPanel();
  ports_.permissions.act(permission);
}

// With Restart::none nothing more happens than the panel closing.
void MenuBarPanelActions::restart(MenuBarPanelModel::Restart which) {
  ports_.windows.closeMenuBarPanel();
  if (which == MenuBarPanelModel::Restart::installedCopy)
    ports_.restartIntoInstalled("asked from the menu bar");
  else if (which == MenuBarPanelModel::Restart::staged)
    ports_.updater.pressed();
}

void MenuBarPanelActions::pauseOrResume() {
  // Asks the engine at the moment of the click, not the row that was drawn, which may be older.
  if (ports_.engine.isPaused())
    ports_.engine.resume();
  else
    ports_.engine.pause();
}

void MenuBarPanelActions::decide(const Uuid& item, bool replace) {
  ports_.decide(item, replace);
}

void MenuBarPanelActions::retryFailed() {
  ports_.engine.retryFailed();
}

void MenuBarPanelActions::tryAgain(const SyncOp& operation) {
  ports_.tryAgain({operation});
}

// Takes every problem in the current summary, including those beyond the three rows shown.
void MenuBarPanelActions::tryAllAgain() {
  ports_.tryAgain(ports_.sync.get().problems);
}

void MenuBarPanelActions::showInFinder(const SyncOp& operation) {
  ports_.windows.closeMenuBarPanel();
  ports_.finder.show(operation.path);
}

void MenuBarPanelActions::seeAll() {
  ports_.windows.closeMenuBarPanel();
  ports_.windows.openActivity();
}

void MenuBarPanelActions::openInFinder() {
  ports_.windows.closeMenuBarPanel();
  ports_.finder.reveal();
}

void MenuBarPanelActions::openSettings() {
  ports_.windows.openSettings();
}

void MenuBarPanelActions::quit() {
  ports_.windows.closeMenuBarPanel();
  ports_.quit();
}

}  // namespace trov
