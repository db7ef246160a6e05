/*
 * Exercises the short list of recent activity kept in activity.json, and the longer history
 * written beside it. Entries go in through append, which adds them as they are, through note,
 * which may fold one into the newest, or through noteSoon, which does the same but writes later.
 * The list reads newest first, while the history gets every event on its own. Times are counted
 * from fixed dates and passed in, so merging does not depend on the real clock.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/Json.hpp"
#include "Support/Eventually.hpp"
#include "Support/Processes.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/ActivityHistory.hpp"
#include "TrovCore/Model/ContainerFile.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCoreTests/Model/ActivityFixtures.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

const Date t0{std::chrono::seconds{1'800'000'000}};

// Gives the entries here the same "bin" argument, so a test spells out only the text, the time and
// the two fields that allow merging. Without a group and a many text an entry stands on its own.
ActivityEntry entry(std::string text, Date at, std::optional<std::string> group = std::nullopt,
                    std::optional<std::string> many = std::nullopt) {
  return test::activityEntry(std::move(text), at, "bin", std::move(group), std::move(many));
}

}  // namespace

TEST(SharedActivity, KeepsTheFortyNewestAndWritesTheHistoryToo) {
  test::TempDir dir;
  // One more than the list holds: e0 drops off the end and e1 becomes the oldest, while the
  // history keeps all 41.
  for (int i = 0; i < 41; ++i) {
    ASSERT_TRUE(SharedActivity::append(entry("e" + std::to_string(i), t0 + i * 1s), dir.path()));
  }
  const auto list = SharedActivity::read(dir.path());
  ASSERT_EQ(list.size(), 40u);
  EXPECT_EQ(list.front().text, "e40");
  EXPECT_EQ(list.back().text, "e1");
  EXPECT_EQ(test::modeOf(dir / "activity.json"), 0600u);
  EXPECT_EQ(ActivityHistory::read(dir.path(), t0 + 60s).size(), 41u);

  SharedActivity::clear(dir.path());
  EXPECT_TRUE(SharedActivity::read(dir.path()).empty());
  EXPECT_EQ(ActivityHistory::read(dir.path(), t0 + 60s).size(), 41u);  // survives

  // Without a folder, adding reports false and reading gives an empty list; neither throws.
  EXPECT_FALSE(SharedActivity::append(entry("x", t0), std::nullopt));
  EXPECT_FALSE(SharedActivity::note(entry("x", t0), std::nullopt, t0));
  EXPECT_TRUE(SharedActivity::read(std::nullopt).empty());
}

TEST(SharedActivity, NoteMergesARunOfOneGroup) {
  const char* many = "Moved %d things to the bin";
  {
    test::TempDir dir;
    SharedActivity::note(entry("one", t0, "bin:A", many), dir.path(), t0);
    SharedActivity::note(entry("two", t0 + 100s, "bin:A", many), dir.path(), t0 + 100s);
    auto list = SharedActivity::read(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].count, 2);
    // A merged entry drops the single texts: its text is built from the many pattern with the new
    // count, and its time is that of the latest event.
    EXPECT_EQ(list[0].text, "Moved 2 things to the bin");
    EXPECT_EQ(list[0].at, t0 + 100s);
    // This is 350 s after the first entry but only 250 s after the second. The gap is measured
    // from the latest event, so a run may last longer than 300 s in all.
    SharedActivity::note(entry("three", t0 + 350s, "bin:A", many), dir.path(), t0 + 350s);
    list = SharedActivity::read(dir.path());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].count, 3);
    EXPECT_EQ(list[0].text, "Moved 3 things to the bin");
    // The history holds every event on its own.
    EXPECT_EQ(ActivityHistory::read(dir.path(), t0 + 400s).size(), 3u);
  }
  struct Case {
    const char* what;
    Date secondAt;
    std::optional<std::string> group;
    std::optional<std::string> many;
  };
  // Each case breaks one condition for merging and keeps the others. A gap of exactly 300 s is
  // already too long.
  const Case apart[] = {
      {"300 s apart", t0 + 300s, "bin:A", many},
      {"another group", t0 + 10s, "bin:B", many},
      {"no group", t0 + 10s, std::nullopt, many},
      {"no many", t0 + 10s, "bin:A", std::nullopt},
  };
  for (const auto& c : apart) {
    test::TempDir dir;
    SharedActivity::note(entry("one", t0, "bin:A", many), dir.path(), t0);
    SharedActivity::note(entry("two", c.secondAt, c.group, c.many), dir.path(), c.secondAt);
    EXPECT_EQ(SharedActivity::read(dir.path()).size(), 2u) << c.what;
  }
}

// Entries noted soon: this process reads them at once, merged as `note`
// merges them, and the file has them a moment later (or at a flush); a
// `note` made after them comes after them.
TEST(SharedActivity, EntriesNotedSoonAreReadAtOnceAndWrittenAMomentLater) {
  test::TempDir dir;
  const char* many = "Put %d files in A";
  // Reads the file itself, because SharedActivity::read would also show entries that are still
  // waiting. A file that cannot be read counts as an empty list.
  const auto inFile = [&] {
    return container::read<std::vector<ActivityEntry>>(dir / "activity.json")
        .value_or(std::vector<ActivityEntry>{});
  };
  SharedActivity::noteSoon(entry("one", t0, "put:A", many), dir.path(), t0);
  SharedActivity::noteSoon(entry("two", t0 + 1s, "put:A", many), dir.path(), t0 + 1s);
  auto list = SharedActivity::read(dir.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].text, "Put 2 files in A");
  // The write happens later, so the file is polled. It must hold one entry with a count of 2, not
  // two separate ones.
  ASSERT_TRUE(test::eventually([&] {
    const auto written = inFile();
    return written.size() == 1 && written[0].count == 2;
  }));
  EXPECT_EQ(ActivityHistory::read(dir.path(), t0 + 60s).size(), 2u);

  SharedActivity::noteSoon(entry("three", t0 + 2s, "put:A", many), dir.path(), t0 + 2s);
  // A direct note has to write the waiting entry first, otherwise "three" would land above "other"
  // or be missing. "three" also joins the run already in the file, taking its count from 2 to 3.
  SharedActivity::note(entry("other", t0 + 3s), dir.path(), t0 + 3s);
  list = inFile();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].text, "other");
  EXPECT_EQ(list[1].text, "Put 3 files in A");

  SharedActivity::noteSoon(entry("four", t0 + 4s), dir.path(), t0 + 4s);
  // The flush has written everything by the time it returns, so the file can be checked without
  // polling: two entries plus "four", which has no group to merge by.
  SharedActivity::flushWaiting(dir.path());
  EXPECT_EQ(inFile().size(), 3u);
  EXPECT_EQ(SharedActivity::read(dir.path()).size(), 3u);
}

TEST(SharedActivity, BadFilesReadAsEmptyAndAreReplaced) {
  test::TempDir dir;
  // The texts fail in different ways: no JSON at all, an object instead of a list, and an entry
  // whose time is not a date. That one bad entry makes the whole list read as empty.
  for (const char* bad : {"garbage", "{}",
                          R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","at":"yesterday",)"
                          R"("text":"t","kind":"k"}])"}) {
    dir.write("activity.json", bad);
    EXPECT_TRUE(SharedActivity::read(dir.path()).empty()) << bad;
  }
  // A first entry read without "count" counts as one.
  dir.write("activity.json",
            R"([{"id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","at":"2027-01-15T08:00:00Z",)"
            R"("text":"t","kind":"bin","group":"g","many":"%d binned"}])");
  const Date at = *json::parseIso8601("2027-01-15T08:00:00Z");
  // Same group and pattern, 5 s later, so it merges: the missing count is taken as 1, and 1 + 1
  // gives "2 binned".
  SharedActivity::note(entry("x", at, "g", "%d binned"), dir.path(), at + 5s);
  const auto list = SharedActivity::read(dir.path());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].count, 2);
  EXPECT_EQ(list[0].text, "2 binned");
}

TEST(SharedActivity, ProcessesAddingAtOnceLoseNoEntry) {
  test::TempDir dir;
  const auto folder = dir / "group";
  // Three processes with 12 entries each make 36, which stays below the limit of forty, so a
  // missing entry can only come from processes overwriting each other. A child tells of a failed
  // append through its return value, since assertions made in a child do not reach the parent.
  ASSERT_TRUE(test::inChildProcesses(3, [&](int p) {
    for (int i = 0; i < 12; ++i) {
      if (!SharedActivity::append(entry(std::to_string(p) + ":" + std::to_string(i), t0), folder))
        return false;
    }
    return true;
  }));
  // Every text holds the process and its own number, so the set's size is the number of different
  // entries that survived.
  std::set<std::string> texts;
  for (const auto& e : SharedActivity::read(folder)) texts.insert(e.text);
  EXPECT_EQ(texts.size(), 36u);
}

TEST(SharedActivity, RelativeTime) {
  // The ages sit on both sides of each limit. Units are rounded down, so 7199 s is still 1 hour,
  // and a time in the future reads as just now.
  const std::pair<double, const char*> cases[] = {
      {-5, "just now"},     {59.9, "just now"},    {60, "1 min ago"},     {3599, "59 min ago"},
      {3600, "1 hour ago"}, {7199, "1 hour ago"},  {7200, "2 hours ago"}, {86399, "23 hours ago"},
      {86400, "yesterday"}, {172799, "yesterday"}, {172800, "13 Jan"},
  };
  // This is midday on the 13th in Sydney. 172799 s later it is there the 15th, yet the answer is
  // still "yesterday": the age decides, not the calendar day.
  const Date date = *json::parseIso8601("2027-01-13T01:00:00Z");
  for (const auto& [age, text] : cases) {
    const Date now = date + toDuration(Seconds(age));
    EXPECT_EQ(SharedActivity::when(date, now, "Australia/Sydney"), text) << age;
  }
}
