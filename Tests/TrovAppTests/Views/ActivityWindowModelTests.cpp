/*
 * Checks what the Activity window shows, mostly by filling a set of inputs and comparing the
 * computed window with expected rows, counts and sentences. The inputs hold the history, the
 * running sync operations, the filter, range and search text, and a fixed time and calendar, so
 * results do not depend on the clock. Two tests build the live window over a model instead: there
 * a queue moves time or work along, and the window has to follow. The panel is computed once from
 * the same operations to show that the two agree.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "../App/DropRig.hpp"
#include "../App/ModelRig.hpp"
#include "TrovApp/Views/ActivityWindowModel.hpp"
#include "TrovApp/Views/MenuBarPanelModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovCore/Model/Format.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

using Model = ActivityWindowModel;
using Category = ActivityEntry::Category;

// Days are cut in this zone, whatever zone the machine is set to.
const Calendar sydney("Australia/Sydney");
// Wednesday 10 June 2026, 15:00 in Sydney.
const Date now = sydney.date(2026, 6, 10, 15, 0);

ActivityEntry entry(Date at, std::string text, std::string kind = "put",
                    std::optional<std::string> place = std::nullopt,
                    std::optional<std::string> folder = std::nullopt) {
  ActivityEntry e;
  e.at = at;
  e.text = std::move(text);
  e.kind = std::move(kind);
  e.place = std::move(place);
  e.folder = std::move(folder);
  return e;
}

// Builds an upload; done is the part of bytes already sent, and a reason is what the operation
// says about its waiting.
SyncOp op(const std::string& path, SyncOp::State state, std::int64_t bytes = 0,
          std::int64_t done = 0, std::optional<std::string> reason = std::nullopt) {
  SyncOp o = SyncOp::make(SyncOp::Kind::upload, path, bytes, now);
  o.state = state;
  o.done = done;
  o.reason = std::move(reason);
  return o;
}

// Signed in, at the fixed time. Filter, range, needle and limit keep their defaults, so a test
// sets only the ones it is about.
Model::Inputs inputs(std::vector<ActivityEntry> history = {}, std::vector<SyncOp> ops = {}) {
  Model::Inputs in;
  in.history = std::move(history);
  in.sync = SyncSummary(ops);
  in.connected = true;
  in.now = now;
  in.calendar = sydney;
  return in;
}

// Flattens the day sections into one list in display order, so a test can compare rows without
// caring for titles.
std::vector<std::string> texts(const Model::Window& w) {
  std::vector<std::string> out;
  for (const auto& day : w.days)
    for (const auto& row : day.rows) out.push_back(row.text);
  return out;
}

}  // namespace

TEST(ActivityWindowModel, ReloadTakesANewListOnlyOnAChangeOfLengthFirstIdOrFirstText) {
  const auto a = entry(now, "Put a.mov"), b = entry(now - 1h, "Put b.mov");
  // Both variants are copies, so they keep the id and differ in the text alone. That separates a
  // change in the first entry, which counts, from one further down, which does not.
  auto changedBelow = b;
  changedBelow.text = "Put c.mov";
  auto sameIdNewText = a;
  sameIdNewText.text = "Put 2 files";
  struct Case {
    std::vector<ActivityEntry> kept, fresh;
    bool differs;
  } cases[] = {
      {{}, {}, false},
      {{}, {a}, true},
      {{a}, {}, true},
      {{a, b}, {a, b}, false},
      {{a, b}, {a, changedBelow}, false},  // only below the first entry
      {{a, b}, {b, a}, true},
      {{a}, {sameIdNewText}, true},
      {{a}, {a, b}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Model::differs(c.kept, c.fresh), c.differs);
}

TEST(ActivityWindowModel, FilterRangeAndSearchPickTheRows) {
  // The ages sit on the edges of the ranges. Seven days are 604,800 s, so "Binned old.txt" has
  // just left the week while "Made a link", one second younger, is still in. Thirty days are
  // 2,592,000 s, which puts "Something else" just outside the month. "Moved a.txt" is about 15
  // hours old but belongs to the day before.
  const std::vector<ActivityEntry> history = {
      entry(now - 1min, "Put Grade.mov", "put", "Jobs \u203A GRADE", "Jobs/Grade"),
      entry(sydney.date(2026, 6, 10, 0, 5), "Opened notes.txt", "open"),
      entry(sydney.date(2026, 6, 9, 23, 55), "Moved a.txt", "move", "Archive"),
      entry(now - 604'800s, "Binned old.txt", "bin"),
      entry(now - 604'799s, "Made a link", "link", std::nullopt, "Shoot"),
      entry(now - 2'592'000s, "Something else", "whatever"),
  };
  // Filter, range and needle have to agree for a row to stay. The needle is looked for in the
  // place and folder as well as in the text: "shoot" occurs only in a folder. Going and problems
  // show live operations, so they yield no history rows at all.
  struct Case {
    ActivityFilter filter;
    ActivityRange range;
    std::string needle;
    std::vector<std::string> rows;
  } cases[] = {
      {ActivityFilter::everything(),
       ActivityRange::any,
       "",
       {"Put Grade.mov", "Opened notes.txt", "Moved a.txt", "Binned old.txt", "Made a link",
        "Something else"}},
      // today follows the calendar day, not the last 24 hours
      {ActivityFilter::everything(),
       ActivityRange::today,
       "",
       {"Put Grade.mov", "Opened notes.txt"}},
      // exactly 604,800 s old is out
      {ActivityFilter::everything(),
       ActivityRange::week,
       "",
       {"Put Grade.mov", "Opened notes.txt", "Moved a.txt", "Made a link"}},
      {ActivityFilter::everything(),
       ActivityRange::month,
       "",
       {"Put Grade.mov", "Opened notes.txt", "Moved a.txt", "Binned old.txt", "Made a link"}},
      {ActivityFilter::kind(Category::moved), ActivityRange::any, "", {"Moved a.txt"}},
      {ActivityFilter::kind(Category::links), ActivityRange::week, "", {"Made a link"}},
      {ActivityFilter::going(), ActivityRange::any, "", {}},
      {ActivityFilter::problems(), ActivityRange::any, "", {}},
      // the place in capitals is found by a lower-case needle; blanks trimmed
      {ActivityFilter::everything(), ActivityRange::any, "  grade\t", {"Put Grade.mov"}},
      {ActivityFilter::everything(), ActivityRange::any, "shoot", {"Made a link"}},
      {ActivityFilter::everything(), ActivityRange::any, "archive", {"Moved a.txt"}},
      {ActivityFilter::everything(), ActivityRange::any, "NOTES", {"Opened notes.txt"}},
      {ActivityFilter::kind(Category::opened), ActivityRange::any, "grade", {}},
  };
  for (const auto& c : cases) {
    auto in = inputs(history);
    in.filter = c.filter;
    in.range = c.range;
    in.needle = c.needle;
    EXPECT_EQ(texts(Model::compute(in)), c.rows)
        << rawValue(c.range) << " / " << static_cast<int>(c.filter.which) << " / " << c.needle;
  }
}

TEST(ActivityWindowModel, ANeedleOfSpacesFiltersNothingButHidesTheLiveSections) {
  auto in = inputs(
      {}, {op("Jobs/a.mov", SyncOp::State::sending, 10), op("Jobs/b.mov", SyncOp::State::problem)});
  auto w = Model::compute(in);
  EXPECT_EQ(w.going.size(), 1u);
  EXPECT_EQ(w.problems.size(), 1u);
  EXPECT_EQ(w.emptyLine, std::nullopt);

  // Two readings of the same needle meet here. Trimmed it is empty, so it filters no history; as
  // typed it is not empty, so the live sections go. The sentence quotes it untrimmed, with all
  // three spaces.
  in.needle = "   ";
  w = Model::compute(in);
  EXPECT_TRUE(w.going.empty());
  EXPECT_TRUE(w.problems.empty());
  EXPECT_EQ(w.emptyLine, "Nothing here matches \u201C   \u201D.");

  // One history entry is enough to show that the blank needle lets rows through.
  in.history = {entry(now, "Put a.mov")};
  EXPECT_EQ(texts(Model::compute(in)), std::vector<std::string>{"Put a.mov"});
}

TEST(ActivityWindowModel, TheEmptyLineAndTheLiveSectionsFollowTheFilter) {
  const std::vector<SyncOp> problems = {op("a.mov", SyncOp::State::problem)};
  const std::vector<SyncOp> sending = {op("a.mov", SyncOp::State::sending, 5)};
  // Each case runs over a history of one "open" entry. Going and problems show their own section
  // or a sentence saying it is empty. The sent filter finds neither a history row nor a live
  // section, even while a file is sending, and gives the general hint.
  struct Case {
    ActivityFilter filter;
    std::vector<SyncOp> ops;
    bool going, problems;
    std::optional<std::string> empty;
  } cases[] = {
      {ActivityFilter::going(), problems, false, false, "Nothing is going up right now."},
      {ActivityFilter::problems(), sending, false, false, "Nothing needs a look."},
      {ActivityFilter::going(), sending, true, false, std::nullopt},
      {ActivityFilter::problems(), problems, false, true, std::nullopt},
      {ActivityFilter::everything(), {}, false, false, std::nullopt},  // the history shows
      {ActivityFilter::kind(Category::sent), sending, false, false,
       "Changes you make in the file manager show here."},
  };
  for (const auto& c : cases) {
    auto in = inputs({entry(now, "Opened x", "open")}, c.ops);
    in.filter = c.filter;
    const auto w = Model::compute(in);
    EXPECT_EQ(!w.going.empty(), c.going);
    EXPECT_EQ(!w.problems.empty(), c.problems);
    EXPECT_EQ(w.emptyLine, c.empty);
    // No filter here but everything leaves a day section: two of them take no history, and the
    // sent kind does not match the "open" entry.
    if (c.filter.which != ActivityFilter::Case::everything) {
      EXPECT_TRUE(w.days.empty());
      EXPECT_FALSE(w.showMore);
    }
  }
}

TEST(ActivityWindowModel, SidebarCountsTheWholeHistoryAndAlertsOnProblems) {
  auto in = inputs({entry(now, "Put", "put"), entry(now - 1h, "Other", "odd"),
                    entry(now - 40 * 24h, "Opened", "open")},
                   {op("a", SyncOp::State::problem), op("b", SyncOp::State::waiting)});
  // Filter, range and needle are all set to shut the history out. The sidebar must not care: its
  // numbers come from the full lists.
  in.filter = ActivityFilter::problems();
  in.range = ActivityRange::today;
  in.needle = "zzz";
  const auto w = Model::compute(in);
  ASSERT_EQ(w.views.size(), 3u);
  EXPECT_EQ(w.views[0], (Model::NavRow{"Everything", ActivityFilter::everything(), 3, "3", false,
                                       false}));  // "other" included
  EXPECT_EQ(w.views[1],
            (Model::NavRow{"Needs a look", ActivityFilter::problems(), 1, "1", true, true}));
  // The waiting operation is the one going; the problem is counted in the row above and not here.
  EXPECT_EQ(w.views[2].countText, "1");
  ASSERT_EQ(w.kinds.size(), 5u);
  // The "odd" entry is part of the 3 under Everything but adds nothing to Sent or Opened.
  EXPECT_EQ(w.kinds[0].count, 1);       // Sent
  EXPECT_EQ(w.kinds[1].count, 1);       // Opened, outside the range
  EXPECT_EQ(w.kinds[2].countText, "");  // none: no number
  EXPECT_EQ(w.kinds[4].title, "Links and shares");

  // With the problem gone the row stays in its place and only the alert goes.
  in.sync = SyncSummary({});
  EXPECT_FALSE(Model::compute(in).views[1].alert);
}

TEST(ActivityWindowModel, DayTitlesInTheCalendarsZone) {
  // Titles go by calendar day and not by hours: midnight on 9 June is 39 hours before now and
  // still Yesterday, while one minute earlier gets a date. Within the current year the title has
  // the weekday and no year; before it, the year and no weekday.
  struct Case {
    Date at;
    std::string title;
  } cases[] = {
      {sydney.date(2026, 6, 10, 0, 0), "Today"},
      {sydney.date(2026, 6, 9, 23, 59), "Yesterday"},
      {sydney.date(2026, 6, 9, 0, 0), "Yesterday"},
      {sydney.date(2026, 6, 8, 23, 59), "Monday 8 June"},
      {sydney.date(2026, 1, 1, 9, 0), "Thursday 1 January"},
      {sydney.date(2025, 12, 31, 9, 0), "31 December 2025"},
  };
  for (const auto& c : cases) EXPECT_EQ(Model::dayTitle(c.at, now, sydney), c.title);

  // Sections in the order their titles first occur, rows in order.
  auto in = inputs({entry(now, "a"), entry(now - 1h, "b"), entry(now - 24h, "c"),
                    entry(sydney.date(2025, 3, 2, 8, 0), "d")});
  // Four entries make three sections: the first two share Today, and 24 hours back is 15:00 on the
  // day before.
  const auto w = Model::compute(in);
  ASSERT_EQ(w.days.size(), 3u);
  EXPECT_EQ(w.days[0].title, "Today");
  EXPECT_EQ(w.days[0].rows.size(), 2u);
  EXPECT_EQ(w.days[1].title, "Yesterday");
  EXPECT_EQ(w.days[2].title, "2 March 2025");
}

// The window's day titles, row times and sidebar counts follow the
// machine's locale; the system's own texts keep en_AU.
TEST(ActivityWindowModel, DaysTimesAndCountsFollowTheMachinesLocale) {
  // Each case names the whole environment it runs in. In the third, LC_TIME turns dates and the
  // time of day German while LANG still decides the thousands separator, so the count reads 1,234
  // and not 1.234.
  struct Case {
    std::vector<std::pair<const char*, const char*>> environment;
    std::string thisYear, earlier, time, count;
  } cases[] = {
      {{{"LANG", "en_US.UTF-8"}}, "Monday 8 June", "31 December 2025", "3:00\u202FPM", "1,234"},
      {{{"LANG", "de_DE.UTF-8"}}, "Montag 8 Juni", "31 Dezember 2025", "15:00", "1.234"},
      // LC_ALL over the rest, LC_TIME over LANG for dates only.
      {{{"LANG", "en_US.UTF-8"}, {"LC_TIME", "de_DE.UTF-8"}},
       "Montag 8 Juni",
       "31 Dezember 2025",
       "15:00",
       "1,234"},
      {{{"LC_ALL", "de_DE.UTF-8"}, {"LANG", "en_US.UTF-8"}},
       "Montag 8 Juni",
       "31 Dezember 2025",
       "15:00",
       "1.234"},
      {{{"LANG", "C.UTF-8"}}, "Monday 8 June", "31 December 2025", "3:00\u202Fpm", "1,234"},
  };
  // The environment belongs to the whole process, so the values are kept here and put back at the
  // end, or later tests would run in the last case's locale.
  const char* const variables[] = {"LC_ALL", "LC_TIME", "LC_NUMERIC", "LANG"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* v : variables) {
    const char* value = std::getenv(v);
    // Copied into a string because later setenv calls can invalidate the pointer. An unset
    // variable is kept as nullopt, apart from one set to an empty value.
    saved.emplace_back(v, value ? std::optional<std::string>(value) : std::nullopt);
  }
  // The checks in this loop are EXPECT and not ASSERT: a failure must not leave the test before
  // the variables are restored.
  for (const auto& c : cases) {
    // All four are cleared first, so neither the machine nor the previous case can leak in.
    for (const char* v : variables) unsetenv(v);
    for (const auto& [name, value] : c.environment) setenv(name, value, 1);
    EXPECT_EQ(Model::dayTitle(sydney.date(2026, 6, 8, 9, 0), now, sydney), c.thisYear);
    EXPECT_EQ(Model::dayTitle(sydney.date(2025, 12, 31, 9, 0), now, sydney), c.earlier);
    EXPECT_EQ(timeOfDay(now, sydney), c.time);
    // Over a thousand entries, so that the count needs a separator.
    std::vector<ActivityEntry> many(1234, entry(now, "Put", "put"));
    EXPECT_EQ(Model::compute(inputs(std::move(many))).views[0].countText, c.count);
    // These two must give the same text in every case, whatever the variables say.
    EXPECT_EQ(Format::number(12345), "12,345");
    EXPECT_EQ(Format::time(now, "Australia/Sydney"), "15:00");
  }
  for (const auto& [name, value] : saved) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
}

TEST(ActivityWindowModel, GoingNowGroupsByFolder) {
  // Three folders, each a different mix: Jobs/Shoot sends and waits, Archive only waits, and a
  // file without a folder has no bytes. They are given out of order to show the sorting.
  const SyncSummary sync({
      op("Jobs/Shoot/a.mov", SyncOp::State::sending, 1000, 400),
      op("Jobs/Shoot/b.mov", SyncOp::State::sending, 500, 100),
      op("Jobs/Shoot/c.mov", SyncOp::State::waiting, 300, 0, "Waiting for the internet."),
      op("Archive/d.txt", SyncOp::State::waiting, 10),
      op("Archive/e.txt", SyncOp::State::waiting, 10, 0, "Second reason"),
      op("empty.txt", SyncOp::State::sending, 0),
  });
  const auto rows = Model::goingRows(sync, 125.0, "Example Films");
  ASSERT_EQ(rows.size(), 3u);
  // by folder path, plain comparison: "" < "Archive" < "Jobs/Shoot"
  EXPECT_EQ(rows[0].title, "Sending 1 file to Example Films");
  EXPECT_EQ(rows[0].detail, "Example Films \u00B7 0 bytes to go");
  EXPECT_EQ(rows[0].fraction, std::nullopt);  // no bytes, no meter
  EXPECT_EQ(rows[1].symbol, "clock");
  EXPECT_EQ(rows[1].symbolTone, Tone::straw);
  EXPECT_EQ(rows[1].title, "2 files waiting for Archive");
  // The first waiting file gives no reason, so the general sentence stands, although the second
  // file has one.
  EXPECT_EQ(rows[1].detail, "Trov will carry on in a moment. Nothing to do.");
  EXPECT_EQ(rows[1].fraction, std::nullopt);
  // An estimate of 125 s was passed in, but a row that only waits shows no time.
  EXPECT_EQ(rows[1].timeLeft, "");
  EXPECT_EQ(rows[2].symbol, "arrow.up");
  EXPECT_EQ(rows[2].symbolTone, Tone::moss);
  // Two are being sent and one waits: the row counts all three.
  EXPECT_EQ(rows[2].title, "Sending 3 files to Shoot");
  // The sizes add up to 1000 + 500 + 300 = 1800 bytes, of which 400 + 100 = 500 are done, so 1300
  // remain. The waiting file counts in the total, but its reason is not shown while others are
  // being sent.
  EXPECT_EQ(rows[2].detail, "Jobs \u203A Shoot \u00B7 " + Format::bytes(1300) + " to go");
  ASSERT_TRUE(rows[2].fraction);
  EXPECT_DOUBLE_EQ(*rows[2].fraction, 500.0 / 1800.0);
  // The 125 s come out as whole minutes.
  EXPECT_EQ(rows[2].timeLeft, "about 2 min");

  // With an empty name the title falls back to "the trov".
  EXPECT_EQ(Model::goingRows(sync, std::nullopt, "")[0].title, "Sending 1 file to the trov");
  EXPECT_EQ(Model::goingRows(sync, std::nullopt, "")[2].timeLeft, "");
}

// The same cp -r seen in the Activity window and in the panel. The
// window's state line counts the files being sent as the panel's does; its
// folder rows count every operation of their folder, and the panel tells
// what waits in its own section. Between them every operation is told.
TEST(ActivityWindowModel, GoingNowCountsAgreeWithThePanel) {
  // Folder A gets 58 sending and 13 waiting, folder B 29 sending and one new folder.
  std::vector<SyncOp> ops;
  for (int i = 0; i < 58; ++i) ops.push_back(op("A/s" + std::to_string(i), SyncOp::State::sending));
  for (int i = 0; i < 13; ++i) ops.push_back(op("A/w" + std::to_string(i), SyncOp::State::waiting));
  for (int i = 0; i < 29; ++i) ops.push_back(op("B/s" + std::to_string(i), SyncOp::State::sending));
  ops.push_back(SyncOp::make(SyncOp::Kind::folder, "B/Day 1", 0, now));
  const SyncSummary sync(ops);
  const auto rows = Model::goingRows(sync, std::nullopt, "");
  ASSERT_EQ(rows.size(), 2u);
  // 58 + 13 = 71: one sending file is enough for the row to say Sending for all of them.
  EXPECT_EQ(rows[0].title, "Sending 71 files to A");
  // 29 files and the folder operation make 30; the row calls them all files.
  EXPECT_EQ(rows[1].title, "Sending 30 files to B");
  // 58 + 29 = 87: neither the waiting files nor the new folder count here.
  EXPECT_EQ(Model::stateLine(sync, true), "Sending 87 files");

  MenuBarPanelModel::Inputs panel;
  panel.connected = true;
  panel.sync = sync;
  const auto shown = MenuBarPanelModel::compute(panel);
  // Only the start is compared, since the panel's line may go on after the count.
  EXPECT_EQ(shown.stateLine.rfind("Sending 87 files", 0), 0u) << shown.stateLine;
  ASSERT_EQ(shown.waiting.size(), 1u);
  // The 13 files missing from the 87 turn up here.
  EXPECT_EQ(shown.waiting[0].text, "13 files for A");
}

TEST(ActivityWindowModel, StateLineAndColour) {
  const auto sending = op("a", SyncOp::State::sending), waiting = op("b", SyncOp::State::waiting),
             problem = op("c", SyncOp::State::problem), problem2 = op("d", SyncOp::State::problem),
             problem3 = op("e", SyncOp::State::problem);
  // Line and tone are chosen separately. Sending wins the line over problems, waiting and being
  // signed out, so the third case says "Sending 1 file" in rust. For the tone, being signed out or
  // having a problem gives rust, waiting alone gives straw, and otherwise it is moss.
  struct Case {
    std::vector<SyncOp> ops;
    bool connected;
    std::string line;
    Tone tone;
  } cases[] = {
      {{}, false, "Not signed in", Tone::rust},
      {{}, true, "Up to date", Tone::moss},
      {{sending}, false, "Sending 1 file", Tone::rust},
      {{sending, problem, problem2}, true, "Sending 1 file", Tone::rust},
      {{problem}, true, "One thing needs a look", Tone::rust},
      {{problem, problem2, problem3}, true, "3 things need a look", Tone::rust},
      {{waiting}, true, "1 file waiting", Tone::straw},
      {{sending, waiting}, true, "Sending 1 file", Tone::straw},
      {{SyncOp::make(SyncOp::Kind::folder, "a/b", 0, now)}, true, "Making one change", Tone::moss},
  };
  for (const auto& c : cases) {
    const SyncSummary sync(c.ops);
    EXPECT_EQ(Model::stateLine(sync, c.connected), c.line);
    EXPECT_EQ(Model::stateTone(sync, c.connected), c.tone) << c.line;
  }
  // Trov's own sending (a drop) counts with the file manager's.
  EXPECT_EQ(Model::stateLine(SyncSummary({}), true, 12), "Sending 12 files");
  EXPECT_EQ(Model::stateLine(SyncSummary({sending}), true, 12), "Sending 13 files");
}

// While Trov sends what was dropped on it, the window does not say it is up
// to date.
TEST(ActivityWindowModel, TheStateLineFollowsTrovsOwnSending) {
  test::DropRig rig;
  auto& model = rig.start();
  model.setConnected(true);
  ActivityWindowModel::Ports ports = activityWindowPorts(model);
  // Reads an empty history in place of the port's own, as only the state line matters here.
  ports.read = [](Date) { return std::vector<ActivityEntry>{}; };
  ActivityWindowModel window(std::move(ports));
  EXPECT_EQ(window.window->stateLine, "Up to date");

  std::mutex mutex;
  // The _any variant is needed for a wait that takes a stop token: a stop request ends the wait
  // too, so a cancelled call does not hang on a release that never comes.
  std::condition_variable_any changed;
  bool released = false;
  // Holds each call whose name starts with "begin" until released is set. Without that the two
  // small files could be through before the window was seen to say it is sending.
  rig.api->setHook([&](const std::string& call, std::stop_token stop) {
    if (call.rfind("begin", 0) != 0) return;
    std::unique_lock lock(mutex);
    changed.wait(lock, stop, [&] { return released; });
  });
  const auto a = rig.home.write("in/a.txt", "aa");
  const auto b = rig.home.write("in/b.txt", "bb");
  rig.putIn({a, b}, "Jobs");
  EXPECT_TRUE(rig.queue.runUntil([&] { return window.window->stateLine == "Sending 2 files"; }))
      << window.window->stateLine;
  {
    // The flag is changed under the lock the waiting calls check it with, so none can miss the
    // wake-up; notify_all is used because more than one may be held.
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  ASSERT_TRUE(rig.runUntilFinished());
  EXPECT_TRUE(rig.queue.runUntil([&] { return window.window->stateLine == "Up to date"; }))
      << window.window->stateLine;
}

TEST(ActivityWindowModel, ShowMoreAddsThreeHundredRowsAtATime) {
  std::vector<ActivityEntry> history;
  // One second apart, the entries reach back under 11 minutes, so they all fall on one day and
  // only the limit cuts the list.
  for (int i = 0; i < 650; ++i) history.push_back(entry(now - std::chrono::seconds(i), "row"));
  auto in = inputs(history);
  auto rows = [&] {
    const auto w = Model::compute(in);
    return std::pair{texts(w).size(), w.showMore};
  };
  // The limit starts at 300. It then grows to 600 and 900, and at 900 all 650 rows fit, so there
  // is nothing more to show.
  EXPECT_EQ(rows(), (std::pair{std::size_t{300}, true}));
  in.limit += Model::limitStep;
  EXPECT_EQ(rows(), (std::pair{std::size_t{600}, true}));
  in.limit += Model::limitStep;
  EXPECT_EQ(rows(), (std::pair{std::size_t{650}, false}));
}

TEST(HistoryRowModel, IconByKind) {
  // The match is exact, capitals included: "Move" is not "move" and gets the upward arrow, as does
  // an empty kind.
  struct Case {
    std::string kind, icon;
  } cases[] = {{"share", "link"},       {"link", "link"},
               {"job", "number"},       {"finder", "folder"},
               {"folder", "folder"},    {"rename", "folder"},
               {"move", "arrow.right"}, {"bin", "trash"},
               {"open", "arrow.down"},  {"failed", "exclamationmark.circle"},
               {"put", "arrow.up"},     {"Move", "arrow.up"},
               {"", "arrow.up"}};
  for (const auto& c : cases) EXPECT_EQ(HistoryRowModel::symbolFor(c.kind), c.icon) << c.kind;

  EXPECT_EQ(HistoryRowModel::of(entry(now, "a", "put"), sydney).iconTone, Tone::moss);
  // A kind that is nearly "put" does not get its tone.
  EXPECT_EQ(HistoryRowModel::of(entry(now, "a", "puts"), sydney).iconTone, Tone::soft);
  // An empty place is treated as no place.
  EXPECT_EQ(HistoryRowModel::of(entry(now, "a", "put", ""), sydney).place, std::nullopt);
}

TEST(ActivityWindowModel, LiveWindowReadsEveryTwoSecondsAndCopiedEndsTwoSecondsAfterTheFirstPress) {
  test::ModelRig rig;
  auto& model = rig.start();
  model.setConnected(true);
  // The port below captures this list by reference, so an entry added later shows up at the next
  // read.
  std::vector<ActivityEntry> file = {entry(now, "Put a.mov")};
  int reads = 0;
  ActivityWindowModel::Ports ports = activityWindowPorts(model);
  ports.read = [&](Date) {
    ++reads;
    return file;
  };
  ActivityWindowModel window(std::move(ports));
  window.appeared();
  // The first read comes with appeared() and does not wait for the two seconds to pass.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(texts(window.window.get()), std::vector<std::string>{"Put a.mov"});

  // Put in front, which changes both the length and the first entry, so the reload takes the new
  // list.
  file.insert(file.begin(), entry(now, "Put b.mov"));
  rig.queue.advance(2s);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(texts(window.window.get()).size(), 2u);

  window.copySupportDetails();
  EXPECT_EQ(window.window->copyTitle, "Copied");
  rig.queue.advance(1s);
  // A second press halfway does not start the two seconds again: the title is back one second
  // later, two after the first press. The further second shows that the second press leaves
  // nothing behind to change it.
  window.copySupportDetails();
  rig.queue.advance(1s);
  EXPECT_EQ(window.window->copyTitle, "Copy details for support");
  rig.queue.advance(1s);
  EXPECT_EQ(window.window->copyTitle, "Copy details for support");

  window.disappeared();
  // Ten seconds would bring five more reads if the timer were still running.
  const int before = reads;
  rig.queue.advance(10s);
  EXPECT_EQ(reads, before);
}
