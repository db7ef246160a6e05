/*
 * Checks the activity history kept as one JSON object per line in history.jsonl: appending,
 * reading back newest first, cutting the file down, and folding runs of similar entries. Reading
 * does the pruning: past a size limit it rewrites the file, yet still returns what it found before
 * the cut, so the tests read twice to see the effect. The helpers write lines in the stored form
 * and watch the line count and inode to tell whether a rewrite happened. One test runs appends and
 * rewrites in separate processes to show that neither loses the other's lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <thread>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Support/Processes.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/ActivityHistory.hpp"
#include "TrovCoreTests/Model/ActivityFixtures.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

// A fixed time, passed to read as well, keeps the age limit the same on each run.
const Date now{std::chrono::seconds{1'800'000'000}};

ActivityEntry entry(std::string text, Date at, std::optional<std::string> group = std::nullopt,
                    std::optional<std::string> many = std::nullopt) {
  return test::activityEntry(std::move(text), at, "open", std::move(group), std::move(many));
}

// The line feed is part of the line, so sizes measured on this string are sizes in the file.
std::string line(const ActivityEntry& e) {
  return json::dump(encodeJson(e)) + "\n";
}

std::vector<std::string> texts(const std::vector<ActivityEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.text);
  return out;
}

size_t lineCount(const std::filesystem::path& file) {
  const auto text = readFile(file).value_or("");
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A rewrite replaces the file, so a new inode shows that one happened.
ino_t inodeOf(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

TEST(ActivityHistory, AppendCreatesAPrivateFileInANewFolder) {
  test::TempDir dir;
  const auto folder = dir / "new/group";
  EXPECT_TRUE(ActivityHistory::append(entry("a", now), folder));
  EXPECT_EQ(test::modeOf(folder / "history.jsonl"), 0600u);
  EXPECT_EQ(lineCount(folder / "history.jsonl"), 1u);
  // Without a folder, append reports false and read gives an empty list; neither throws.
  EXPECT_FALSE(ActivityHistory::append(entry("a", now), std::nullopt));
  EXPECT_TRUE(ActivityHistory::read(std::nullopt, now).empty());
}

TEST(ActivityHistory, SkipsBadLinesAndKeepsNinetyDaysNewestFirst) {
  test::TempDir dir;
  // 90 days are 90 x 86,400 = 7,776,000 s. One second more is too old, while exactly that age is
  // kept.
  const auto old = entry("too old", now - 7'776'001s);
  const auto edge = entry("exactly 90 days", now - 7'776'000s);
  const auto a = entry("a", now - 10s);
  const auto b = entry("b", now - 10s);  // same time: file order
  const auto c = entry("c", now - 5s);
  // Mixes in a blank line, plain text, JSON that is not an object and an entry cut after 20 bytes.
  // None of them may stop the good lines after them from being read.
  std::string text = line(old) + "\n" + "garbage\n" + line(a) + "[1,2]\n" + line(edge) + line(b) +
                     line(c).substr(0, 20) + "\n" + line(c);
  // A truncated last line with no line feed.
  text += line(entry("torn", now)).substr(0, 30);
  dir.write("history.jsonl", text);
  EXPECT_EQ(texts(ActivityHistory::read(dir.path(), now)),
            (std::vector<std::string>{"c", "a", "b", "exactly 90 days"}));
  EXPECT_TRUE(ActivityHistory::read(dir / "missing", now).empty());
}

TEST(ActivityHistory, RewritesOnlyPastFourMiB) {
  test::TempDir dir;
  const auto file = dir / "history.jsonl";
  // Lines of an exact length so the file lands on the edge.
  auto padded = [](int i, size_t length) {
    // A higher i gives a later time, so the file runs oldest first, as it would after real
    // appends.
    ActivityEntry e = entry("", now - std::chrono::seconds(30'000 - i));
    // The empty entry is measured first, line feed included; each x then adds exactly one byte, as
    // it needs no escaping in JSON.
    e.text = std::string(length - line(e).size(), 'x');
    return line(e);
  };
  std::string text;
  int i = 0;
  // Stopping two lines short leaves between 201 and 400 bytes for the last line, enough to hold
  // the JSON around its text. With 4,194,304 bytes, 20,970 lines of 200 make 4,194,000 and the
  // last takes 304.
  while (text.size() + 2 * 200 < static_cast<size_t>(ActivityHistory::pruneAt))
    text += padded(i++, 200);
  text += padded(i++, ActivityHistory::pruneAt - text.size());
  ASSERT_EQ(text.size(), static_cast<size_t>(ActivityHistory::pruneAt));
  // There must be more than 20,000 entries, or the cut further down would have nothing in date to
  // drop.
  ASSERT_GT(i, 20'000);
  dir.write("history.jsonl", text);
  const size_t all = ActivityHistory::read(dir.path(), now).size();
  // A file of exactly pruneAt bytes is not yet past the limit.
  EXPECT_EQ(readFile(file)->size(), text.size());  // not rewritten

  dir.write("history.jsonl", text + line(entry("z", now - 7'776'001s)));  // one more, too old
  // This read triggers the rewrite but still returns the entries in date from before it, so the
  // number matches the earlier read.
  EXPECT_EQ(ActivityHistory::read(dir.path(), now).size(), all);
  EXPECT_EQ(test::modeOf(file), 0600u);
  // The newest 20,000, oldest first, nothing older than 90 days.
  const auto rest = ActivityHistory::read(dir.path(), now);
  EXPECT_EQ(lineCount(file), 20'000u);
  ASSERT_EQ(rest.size(), 20'000u);
  // i is now one past the last entry written, so the newest is i - 1 and the oldest of the 20,000
  // kept is i - 20,000.
  EXPECT_EQ(rest.front().at, now - std::chrono::seconds(30'000 - (i - 1)));
  EXPECT_EQ(rest.back().at, now - std::chrono::seconds(30'000 - (i - 20'000)));
}

TEST(ActivityHistory, KeepsTheNewestTwentyThousandAndRewritesThemOnlyWhenNeeded) {
  test::TempDir dir;
  const auto file = dir / "history.jsonl";
  // With 250 bytes of text alone, 20,000 entries take over 5,000,000 bytes, so the file is past
  // the limit even after a cut.
  const std::string longText(250, 'x');
  std::string text;
  for (int i = 0; i < 25'000; ++i)
    text += line(entry(longText, now - std::chrono::seconds(25'000 - i)));
  ASSERT_GT(text.size(), static_cast<size_t>(ActivityHistory::pruneAt));
  dir.write("history.jsonl", text);
  EXPECT_EQ(ActivityHistory::read(dir.path(), now).size(), 25'000u);
  EXPECT_EQ(lineCount(file), 20'000u);
  const auto kept = *readFile(file);
  ASSERT_GT(kept.size(), static_cast<size_t>(ActivityHistory::pruneAt));  // still large

  // 20,000 entries are what a rewrite keeps: reading again leaves the file
  // alone, though it is still past 4 MiB.
  const auto inode = inodeOf(file);
  const auto again = ActivityHistory::read(dir.path(), now);
  ASSERT_EQ(again.size(), 20'000u);
  EXPECT_EQ(again.front().at, now - 1s);
  EXPECT_EQ(again.back().at, now - 20'000s);
  // The same inode shows the file was left in place. Going by size alone, each read of this file
  // would rewrite it.
  EXPECT_EQ(inodeOf(file), inode);
  EXPECT_EQ(*readFile(file), kept);

  // One more entry, or a line that is not one, makes the next read cut back.
  ASSERT_TRUE(ActivityHistory::append(entry("newest", now), dir.path()));
  // The read returns 20,001 entries, then leaves 20,000 lines behind for the next one.
  EXPECT_EQ(ActivityHistory::read(dir.path(), now).size(), 20'001u);
  EXPECT_EQ(lineCount(file), 20'000u);
  EXPECT_NE(inodeOf(file), inode);
  // The torn line is not an entry, so 20,000 come back, but it counts as a reason to rewrite and
  // is gone afterwards.
  appendLine(file, "{torn", 0600);
  EXPECT_EQ(ActivityHistory::read(dir.path(), now).size(), 20'000u);
  EXPECT_EQ(lineCount(file), 20'000u);
  EXPECT_EQ(readFile(file)->find("torn"), std::string::npos);
}

TEST(ActivityHistory, RewriteKeepsAtMostTwentyThousand) {
  test::TempDir dir;
  std::string text;
  for (int i = 0; i < 25'000; ++i) text += line(entry("e", now - std::chrono::seconds(25'000 - i)));
  text += std::string(ActivityHistory::pruneAt, '\n');  // blank lines push it past the limit
  dir.write("history.jsonl", text);
  // Blank lines count towards the size but are not entries, so this file of short entries is cut
  // too.
  EXPECT_EQ(ActivityHistory::read(dir.path(), now).size(), 25'000u);
  EXPECT_EQ(lineCount(dir / "history.jsonl"), 20'000u);
  EXPECT_EQ(ActivityHistory::read(dir.path(), now).front().at, now - 1s);
}

TEST(ActivityHistory, LinesAppendedWhileAnotherProcessPrunesAreKept) {
  test::TempDir dir;
  const auto file = dir / "history.jsonl";
  ASSERT_TRUE(ActivityHistory::append(entry("first", now), dir.path()));
  const std::string blanks(ActivityHistory::pruneAt, '\n');
  // Process 0 forces rewrites while processes 1 to 3 append 150 entries apiece. An append that
  // landed in the old file after a rewrite had copied it would be lost.
  ASSERT_TRUE(test::inChildProcesses(4, [&](int p) {
    if (p == 0) {
      // Pushes the file past the limit again and again, so that rewrites
      // overlap the other processes' appends.
      for (int round = 0; round < 8; ++round) {
        appendLine(file, blanks, 0600);
        ActivityHistory::read(dir.path(), now);
      }
      return true;
    }
    for (int i = 0; i < 150; ++i) {
      if (!ActivityHistory::append(entry(std::to_string(p) + ":" + std::to_string(i), now),
                                   dir.path()))
        return false;
      // The pause stretches the appends over at least 300 ms, so they do not finish before the
      // rewrites get going.
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }));
  std::set<std::string> seen;
  for (const auto& e : ActivityHistory::read(dir.path(), now)) seen.insert(e.text);
  // The first entry and 3 x 150 others make 451 distinct texts. That is far below 20,000, so a
  // missing one was lost and not cut.
  EXPECT_EQ(seen.size(), 1u + 3 * 150);
}

TEST(ActivityHistory, FoldsRunsOfOneGroup) {
  const char* many = "Opened %d files in A";
  // Takes ages in seconds, smallest first, to match the newest-first order that read returns.
  auto run = [&](std::vector<int> secondsBefore) {
    std::vector<ActivityEntry> list;
    for (int s : secondsBefore)
      list.push_back(entry("e" + std::to_string(s), now - std::chrono::seconds(s), "open:A", many));
    return list;
  };
  auto folded = ActivityHistory::folded(run({0, 100, 200, 300, 400}));
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].count, 5);
  EXPECT_EQ(folded[0].text, "Opened 5 files in A");
  // The folded entry keeps the time of the newest one in its run.
  EXPECT_EQ(folded[0].at, now);

  // Between 200 and 550 lie 350 s, which ends the run; the gaps of 100 s do not.
  folded = ActivityHistory::folded(run({0, 100, 200, 550, 650}));
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded[0].count, 3);
  EXPECT_EQ(folded[1].count, 2);
  EXPECT_EQ(folded[1].text, "Opened 2 files in A");

  // Another entry in between splits the run.
  auto list = run({0, 100, 200});
  list.insert(list.begin() + 1, entry("other", now - 50s));
  folded = ActivityHistory::folded(list);
  ASSERT_EQ(folded.size(), 3u);
  // An entry that was not folded has no count at all, not a count of 1.
  EXPECT_EQ(folded[0].count, std::nullopt);
  EXPECT_EQ(folded[2].count, 2);

  // The format of the run's first entry serves when a later one has none.
  list = run({0, 100});
  list[1].many.reset();
  EXPECT_EQ(ActivityHistory::folded(list)[0].text, "Opened 2 files in A");
  list[0].many.reset();
  // Now neither entry has a format, so there is no text to write a count into and they stay apart
  // although their group matches.
  EXPECT_EQ(ActivityHistory::folded(list).size(), 2u);
}

TEST(ActivityHistory, FoldedTextTurnsADoubledPercentIntoOne) {
  // The folder "50% done" is written into the format with its "%" doubled.
  const char* many = "Opened %d files in 50%% done";
  // The group holds the plain folder name; doubling applies to the format alone, where a single
  // "%" could be taken for a placeholder.
  const std::vector<ActivityEntry> list = {
      entry("b", now, "open:50% done", many),
      entry("a", now - 10s, "open:50% done", many),
  };
  const auto folded = ActivityHistory::folded(list);
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded[0].text, "Opened 2 files in 50% done");
}
