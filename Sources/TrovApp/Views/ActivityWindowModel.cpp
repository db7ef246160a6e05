/*
 * Works out everything the activity window shows from a single set of inputs, and publishes it
 * when it differs from the last. The static functions use only their arguments, and compute joins
 * their results into a Window. In the live part, a change in a port or a choice by the person ends
 * in update(), which copies the ports' present values into in_ and computes again. The history is
 * read only by reload(), when the window appears and on each tick; other updates work on the list
 * already held.
 */
#include "TrovApp/Views/ActivityWindowModel.hpp"

#include <algorithm>
#include <map>

#include "Platform/DateFormat.hpp"
#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"
#include "TrovApp/Views/EngineSending.hpp"
#include "TrovCore/Model/ActivityHistory.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Model/SyncProblem.hpp"

namespace trov {

namespace {

using Category = ActivityEntry::Category;

struct Named {
  const char* title;
  ActivityFilter filter;
};

// The window lists the kinds in this order.
const std::array<Named, 5> kindRows = {{
    {"Sent", ActivityFilter::kind(Category::sent)},
    {"Opened", ActivityFilter::kind(Category::opened)},
    {"Moved and renamed", ActivityFilter::kind(Category::moved)},
    {"Binned", ActivityFilter::kind(Category::binned)},
    {"Links and shares", ActivityFilter::kind(Category::links)},
}};

bool sameDay(const LocalTime& a, const LocalTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

// q must already be lowercase, because only the text is folded here. Absent text is searched as
// empty.
bool contains(const std::optional<std::string>& text, const std::string& q) {
  return unicodeLowercased(text.value_or("")).find(q) != std::string::npos;
}

ActivityWindowModel::NavRow navRow(std::string title, ActivityFilter filter, int count, bool alert,
                                   const ActivityFilter& chosen) {
  // A count of 0 shows no number and raises no alert, even on a row that can alert.
  return {std::move(title),
          filter,
          count,
          count >= 1 ? Format::localNumber(count) : "",
          filter == chosen,
          alert && count != 0};
}

// A folder's name for the person: the top of the trov has none of its own.
std::string folderCalled(const std::string& name, const std::string& clientName) {
  if (!name.empty()) return name;
  return clientName.empty() ? "the trov" : clientName;
}

}  // namespace

std::string_view rawValue(ActivityRange range) {
  switch (range) {
    case ActivityRange::any:
      return "Any time";
    case ActivityRange::today:
      return "Today";
    case ActivityRange::week:
      return "Last 7 days";
    case ActivityRange::month:
      return "Last 30 days";
  }
  return "Any time";
}

// An entry must pass the filter, the range and the needle in turn. The problems and going views
// list no history, so they turn every entry away.
bool ActivityWindowModel::passes(const ActivityEntry& entry, const Inputs& in) {
  switch (in.filter.which) {
    case ActivityFilter::Case::problems:
    case ActivityFilter::Case::going:
      return false;
    case ActivityFilter::Case::kind:
      if (entry.category() != in.filter.category) return false;
      break;
    case ActivityFilter::Case::everything:
      break;
  }
  // Age is in seconds: 7 × 86,400 = 604,800 and 30 × 86,400 = 2,592,000. An entry exactly 7 days
  // old is already out of the week. Today goes by the calendar instead: at 00:10 an entry from
  // 23:50 is 20 minutes old, yet it is not from today.
  const double age = std::chrono::duration<double>(in.now - entry.at).count();
  switch (in.range) {
    case ActivityRange::any:
      break;
    case ActivityRange::today:
      if (!sameDay(in.calendar.components(entry.at), in.calendar.components(in.now))) return false;
      break;
    case ActivityRange::week:
      if (!(age < 604'800)) return false;
      break;
    case ActivityRange::month:
      if (!(age < 2'592'000)) return false;
      break;
  }
  // Blanks around the needle are ignored, so one made only of blanks lets everything through.
  const std::string q = unicodeLowercased(trimmedBlanks(in.needle));
  if (q.empty()) return true;
  return contains(entry.text, q) || contains(entry.place, q) || contains(entry.folder, q);
}

std::vector<ActivityEntry> ActivityWindowModel::shown(const Inputs& in) {
  std::vector<ActivityEntry> kept;
  for (const auto& entry : in.history)
    if (passes(entry, in)) kept.push_back(entry);
  // Folding comes after filtering, so entries that were turned away cannot end up in a folded row.
  return ActivityHistory::folded(kept);
}

std::string ActivityWindowModel::dayTitle(Date at, Date now, const Calendar& calendar) {
  const LocalTime when = calendar.components(at);
  const LocalTime today = calendar.components(now);
  if (sameDay(when, today)) return "Today";
  // On the first of a month this asks for day 0 and relies on the calendar rolling back to the
  // month before. Noon leaves room for a clock change, which could push a time near midnight into
  // another day.
  const LocalTime yesterday =
      calendar.components(calendar.date(today.year, today.month, today.day - 1, 12, 0));
  if (sameDay(when, yesterday)) return "Yesterday";
  // The weekday stands in for the year while the year is the current one.
  return Format::localDate(at, when.year == today.year ? "EEEE d MMMM" : "d MMMM yyyy",
                           calendar.timeZone());
}

std::vector<ActivityWindowModel::GoingRow> ActivityWindowModel::goingRows(
    const SyncSummary& sync, std::optional<double> secondsLeft, const std::string& clientName) {
  std::map<std::string, std::vector<SyncOp>> groups;  // ordered by plain comparison
  // The sending list goes in first, so ops.front() comes from it whenever the folder has an
  // operation there.
  for (const auto* list : {&sync.sending, &sync.waiting})
    for (const auto& op : *list) groups[op.folderPath()].push_back(op);
  std::vector<GoingRow> rows;
  for (const auto& [folder, ops] : groups) {
    GoingRow row;
    row.folderPath = folder;
    row.sending = std::any_of(ops.begin(), ops.end(),
                              [](const SyncOp& op) { return op.state == SyncOp::State::sending; });
    std::int64_t total = 0, done = 0;
    for (const auto& op : ops) {
      // An operation can have sent more than its stated size, and the larger figure keeps the
      // fraction from passing 1. With 40 of 100 bytes and 30 of 0 bytes sent, the total is 130 and
      // 70 are done, which leaves 60 to go and a fraction of about 0.54.
      total += std::max(op.bytes, op.done);
      done += op.done;
    }
    const auto n = static_cast<std::int64_t>(ops.size());
    const std::string name = folderCalled(ops.front().folderName(), clientName);
    if (row.sending) {
      row.symbol = "arrow.up";
      row.symbolTone = Tone::moss;
      // Every operation of the folder counts, the waiting ones too: the
      // panel says what waits in a section of its own.
      row.title = "Sending " + Format::count(n, "file") + " to " + name;
      std::string place = ActivityEntry::placeOf(folder);
      row.detail = (place.empty() ? name : place) + " \u00B7 " +
                   Format::bytes(std::max<std::int64_t>(total - done, 0)) + " to go";
      // A total of 0 leaves the fraction unset and avoids dividing by zero.
      if (total >= 1) row.fraction = static_cast<double>(done) / static_cast<double>(total);
      // There is one estimate for all the sending, so every sending folder shows the same time.
      if (secondsLeft) row.timeLeft = "about " + Format::timeLeft(*secondsLeft);
    } else {
      row.symbol = "clock";
      row.symbolTone = Tone::straw;
      row.title = Format::count(n, "file") + " waiting for " + name;
      // One reason, that of the first operation, speaks for the whole folder.
      row.detail = ops.front().reason.value_or(std::string(SyncProblem::carryOn));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string ActivityWindowModel::stateLine(const SyncSummary& sync, bool connected,
                                           std::int64_t engineFiles) {
  // What is on its way, counted as the panel counts it, Trov's own sending
  // with the file manager's.
  if (const std::int64_t files = filesUnderWay(false, {}, sync) + engineFiles; files > 0)
    return "Sending " + Format::count(files, "file");
  // Reached when operations are being sent but none of them counts as a file under way.
  if (!sync.sending.empty()) return changesUnderWay(sync.sending.size());
  if (sync.problems.size() == 1) return "One thing needs a look";
  if (sync.problems.size() > 1) return std::to_string(sync.problems.size()) + " things need a look";
  // Problems are named before waiting files, and the sign-in is looked at last, so a signed-out
  // window with waiting files still says that they wait.
  if (!sync.waiting.empty())
    return Format::count(static_cast<std::int64_t>(sync.waiting.size()), "file") + " waiting";
  return connected ? "Up to date" : "Not signed in";
}

// The order differs from stateLine's: a problem or a missing sign-in colours the line even while
// it says that files are being sent.
Tone ActivityWindowModel::stateTone(const SyncSummary& sync, bool connected) {
  if (!connected || !sync.problems.empty()) return Tone::rust;
  if (!sync.waiting.empty()) return Tone::straw;
  return Tone::moss;
}

// The needle searches only the history, so the live rows give way as soon as one is typed. A kind
// filter hides them too.
bool ActivityWindowModel::showLive(const Inputs& in) {
  return in.needle.empty() && in.filter.which != ActivityFilter::Case::kind;
}

// Counts the history before folding and without the range or the needle, so the number beside a
// kind can be larger than the rows it lists.
int ActivityWindowModel::count(const std::vector<ActivityEntry>& history, Category category) {
  return static_cast<int>(std::count_if(history.begin(), history.end(), [&](const auto& entry) {
    return entry.category() == category;
  }));
}

// Looks at the length and the first entry only, which keeps the check short for a long history. A
// change further down at the same length does not count as a difference.
bool ActivityWindowModel::differs(const std::vector<ActivityEntry>& kept,
                                  const std::vector<ActivityEntry>& fresh) {
  if (kept.size() != fresh.size()) return true;
  // Guards the front() calls below, which need at least one entry; the sizes are equal by now.
  if (kept.empty()) return false;
  return kept.front().id != fresh.front().id || kept.front().text != fresh.front().text;
}

ActivityWindowModel::Window ActivityWindowModel::compute(const Inputs& in) {
  Window w;
  w.name = in.clientName.empty() ? "Trov" : in.clientName;
  w.stateLine = stateLine(in.sync, in.connected, in.engineFiles);
  w.stateTone = stateTone(in.sync, in.connected);

  const auto problems = static_cast<int>(in.sync.problems.size());
  // Counts operations, not folders, so it can exceed the number of going rows, which are one per
  // folder.
  const auto going = static_cast<int>(in.sync.sending.size() + in.sync.waiting.size());
  w.views = {
      navRow("Everything", ActivityFilter::everything(), static_cast<int>(in.history.size()), false,
             in.filter),
      navRow("Needs a look", ActivityFilter::problems(), problems, true, in.filter),
      navRow("Going now", ActivityFilter::going(), going, false, in.filter),
  };
  for (const auto& kind : kindRows)
    w.kinds.push_back(
        navRow(kind.title, kind.filter, count(in.history, kind.filter.category), false, in.filter));

  w.needle = in.needle;
  w.rangeTitle = std::string(rawValue(in.range));

  const bool live = showLive(in);
  const bool listsHistory = in.filter.which == ActivityFilter::Case::everything ||
                            in.filter.which == ActivityFilter::Case::kind;
  // The view of everything gets both live lists, while the going and problems views get only their
  // own.
  if (live && in.filter.which != ActivityFilter::Case::problems && going > 0)
    w.going = goingRows(in.sync, in.finderSecondsLeft, in.clientName);
  if (live && in.filter.which != ActivityFilter::Case::going)
    for (const auto& op : in.sync.problems)
      w.problems.push_back({op, op.name(), op.reason.value_or(std::string(SyncProblem::stuck)),
                            timeOfDay(op.touched, in.calendar)});

  const std::vector<ActivityEntry> rows = listsHistory ? shown(in) : std::vector<ActivityEntry>{};
  // A negative limit becomes 0; cast directly to an unsigned type, it would turn into a huge one.
  const auto limit = static_cast<std::size_t>(std::max(in.limit, 0));
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) {
    const std::string title = dayTitle(rows[i].at, in.now, in.calendar);
    // The search covers all days so far, so rows with the same title share one group even if they
    // are not next to each other. The limit counts rows, not days.
    auto day =
        std::find_if(w.days.begin(), w.days.end(), [&](const Day& d) { return d.title == title; });
    if (day == w.days.end()) day = w.days.insert(w.days.end(), Day{title, {}});
    day->rows.push_back(HistoryRowModel::of(rows[i], in.calendar));
  }
  // If the limit were 50, 51 rows would show 50 and offer more, while exactly 50 would not.
  w.showMore = listsHistory && rows.size() > limit;

  // This tests rows and not w.days, so a limit of 0 does not make a filled history look empty. The
  // needle's message comes before those of the filters.
  if (w.going.empty() && w.problems.empty() && rows.empty()) {
    if (!in.needle.empty())
      w.emptyLine = "Nothing here matches \u201C" + in.needle + "\u201D.";
    else if (in.filter.which == ActivityFilter::Case::going)
      w.emptyLine = "Nothing is going up right now.";
    else if (in.filter.which == ActivityFilter::Case::problems)
      w.emptyLine = "Nothing needs a look.";
    else
      w.emptyLine = "Changes you make in the file manager show here.";
  }
  w.copyTitle = in.copied ? "Copied" : "Copy details for support";
  return w;
}

// ---- the live window ---------------------------------------------------------

ActivityWindowModel::ActivityWindowModel(Ports ports) : ports_(std::move(ports)) {
  // The calendar is taken once, here, while update() reads the other ports afresh each time.
  in_.calendar = ports_.calendar;
  // The value that changed is ignored, because update() reads all the ports anyway.
  auto again = [this](const auto&) { update(); };
  watching_.push_back(ports_.sync.subscribe(again));
  watching_.push_back(ports_.finderRate.subscribe(again));
  watching_.push_back(ports_.engine.job.subscribe(again));
  watching_.push_back(ports_.engine.overall.subscribe(again));
  watching_.push_back(ports_.connected.observe(again));
  watching_.push_back(ports_.settings.observe(again));
  // Gives the window its first content without waiting for a port to change. The history is still
  // empty until appeared() reads it.
  update();
}

ActivityWindowModel::~ActivityWindowModel() = default;

void ActivityWindowModel::update() {
  in_.sync = ports_.sync.get();
  const auto& overall = ports_.engine.overall.get();
  // What remains in the engine counts only while it is sending; otherwise a leftover figure would
  // show as files on their way.
  in_.engineFiles = engineSending(ports_.engine.job.get(), overall) ? overall.remaining() : 0;
  in_.connected = ports_.connected.get();
  in_.clientName = ports_.settings.get().clientName;
  in_.finderSecondsLeft = ports_.finderSecondsLeft();
  // Taken on each update, so the day titles move on when midnight passes.
  in_.now = ports_.queue.clock().now();
  Window next = compute(in_);
  // Equal content is not set again, so a tick that changes nothing publishes nothing.
  if (next != window.get()) window.set(std::move(next));
}

void ActivityWindowModel::appeared() {
  // The history is read first so that the window fills at once; what refreshSync changes arrives
  // through the subscription. The repeating tick then runs until disappeared() cancels it.
  reload();
  ports_.refreshSync();
  tick_ = ports_.queue.scheduleRepeating(tickEvery, [this] { reload(); });
}

void ActivityWindowModel::disappeared() {
  tick_.cancel();
}

void ActivityWindowModel::reload() {
  auto fresh = ports_.read(ports_.queue.clock().now());
  if (differs(in_.history, fresh)) in_.history = std::move(fresh);
  // Runs even when the history is the same, since the time and the other ports may have moved on.
  update();
}

void ActivityWindowModel::choose(ActivityFilter filter) {
  in_.filter = filter;
  update();
}

void ActivityWindowModel::setRange(ActivityRange range) {
  in_.range = range;
  update();
}

void ActivityWindowModel::setNeedle(std::string needle) {
  in_.needle = std::move(needle);
  update();
}

void ActivityWindowModel::showMore() {
  // The limit only grows here; choose, setRange and setNeedle leave it as it is.
  in_.limit += limitStep;
  update();
}

void ActivityWindowModel::copySupportDetails() {
  ports_.copySupportDetails();
  in_.copied = true;
  update();
  // Every press arms its own reset: the first one ends "Copied" 2 s after
  // it, whatever came later.
  copiedResets_.push_back(ports_.queue.schedule(copiedFor, [this] {
    // All resets have the same delay and fire in the order they were armed, so the front one is
    // the one running. With presses at 0 s and 1.5 s, the first reset ends the note at 2 s and the
    // second, at 3.5 s, finds it already ended.
    copiedResets_.pop_front();
    in_.copied = false;
    update();
  }));
}

void ActivityWindowModel::tryAgain(const SyncOp& op) {
  ports_.tryAgain({op});
}

void ActivityWindowModel::show(const std::string& trovPath) {
  ports_.show(trovPath);
}

}  // namespace trov
