#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "EngineHarness.hpp"
#include "Platform/Files.hpp"
#include "Support/AnotherUser.hpp"
#include "Support/Fixtures.hpp"

using namespace trov;
using namespace trov::test;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The damaged saved queues under the fixtures, each a folder holding what
// the application's folder held: queue.json, its journal, or a folder in
// the place of one.
fs::path damagedQueue(const std::string& name) {
  return fixture("queue/damaged/" + name);
}

// What was set aside in `folder`: the original name of each file moved
// there as "<name>.damaged-<time>", in order.
std::vector<std::string> originalsSetAside(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (const auto at = name.find(".damaged-"); at != std::string::npos)
      names.push_back(name.substr(0, at));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each item as its path in the job and its state: "Shoot/b.jpg verified".
std::vector<std::string> itemsAndStates(const std::optional<TransferJob>& job) {
  std::vector<std::string> out;
  if (!job) return out;
  for (const auto& item : job->items)
    out.push_back(item.relativePath + " " + std::string(rawValue(item.state)));
  return out;
}

// The same bytes, or for a folder, the same names inside.
bool sameAsFixture(const fs::path& found, const fs::path& original) {
  if (fs::is_directory(original)) {
    return fs::is_directory(found) && fs::exists(found / "left-here.txt");
  }
  return readFile(found) == readFile(original);
}

}  // namespace

// Every damaged saved queue: what the engine keeps and runs, what it sets
// aside beside the queue with the bytes it had, the line of the log that
// says why, and whether the person is told.
TEST(SavedQueueDamage, WhatReadsIsKeptAndTheRestIsSetAsideAndTold) {
  const std::vector<std::string> five = {"Shoot/a.jpg verified", "Shoot/b.jpg queued",
                                         "Shoot/c.jpg queued", "Shoot/d.jpg queued",
                                         "Shoot/e.jpg queued"};
  struct Row {
    const char* fixture;
    const char* unreadable;  // made unreadable (mode 000) before the start
    std::vector<std::string> kept;
    std::vector<std::string> setAside;
    std::string line;                // part of a line of the log
    std::optional<bool> toldPartly;  // none: not told
  };
  const std::vector<Row> rows = {
      {"truncated",
       nullptr,
       {},
       {"queue.json"},
       "The saved queue could not be read (not JSON: ",
       false},
      {"one-byte-short",
       nullptr,
       {},
       {"queue.json"},
       "The saved queue could not be read (not JSON",
       false},
      {"garbage",
       nullptr,
       {},
       {"queue.json"},
       "The saved queue could not be read (not JSON",
       false},
      {"empty", nullptr, {}, {"queue.json"}, "The saved queue could not be read (not JSON", false},
      {"unreadable", "queue.json", {}, {"queue.json"}, "queue.json: Permission denied)", false},
      {"unknown-state",
       nullptr,
       {"Shoot/a.jpg verified", "Shoot/b.jpg queued", "Shoot/d.jpg queued", "Shoot/e.jpg queued"},
       {"queue.json"},
       "The saved queue could not be read whole (item 3 of 5: \"state\": unknown item state "
       "\"bogus\"); kept 4 files (1 file did not read); it was set aside as ",
       true},
      // The two items of the entry that does not read cannot be placed.
      {"unreadable-entry",
       nullptr,
       {"Shoot/a.jpg queued", "Shoot/b.jpg queued", "Shoot/c.jpg queued"},
       {"queue.json"},
       "(entry 2 of 2: missing key \"name\"); kept 3 files (2 files did not read)",
       true},
      {"garbage-with-journal", nullptr, {}, {"queue.journal", "queue.json"}, " and ", false},
      // Every line after the bad one is applied: c lands, e goes.
      {"journal-garbage-line",
       nullptr,
       {"Shoot/a.jpg verified", "Shoot/b.jpg verified", "Shoot/c.jpg verified",
        "Shoot/d.jpg queued"},
       {"queue.journal"},
       "The saved queue could not be read whole (line 2 of queue.journal: not JSON: a NUL byte)",
       true},
      {"journal-unreadable",
       "queue.journal",
       five,
       {"queue.journal"},
       "queue.journal: Permission denied)",
       true},
      {"journal-folder",
       nullptr,
       five,
       {"queue.journal"},
       "queue.journal is a folder, not a file",
       true},
      // A crash's half line is no damage: it is skipped and said.
      {"journal-cut-short",
       nullptr,
       {"Shoot/a.jpg verified", "Shoot/b.jpg verified", "Shoot/c.jpg queued", "Shoot/d.jpg queued",
        "Shoot/e.jpg queued"},
       {},
       "queue.journal was cut short by a crash and is skipped",
       std::nullopt},
      // Nothing can be saved: it stays, and the queue is held.
      {"queue-folder", nullptr, {}, {}, "queue.json is a folder, not a file)", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.fixture);
    EngineHarness h;
    fs::copy(damagedQueue(row.fixture), h.dir.path(), fs::copy_options::recursive);
    auto& engine = h.make();
    {
      std::optional<AsAnotherUser> other;
      if (row.unreadable) {
        ::chmod(h.dir.path().c_str(), 0777);
        ::chmod((h.dir / row.unreadable).c_str(), 0);
        other.emplace();
      }
      engine.start(true);
    }
    EXPECT_EQ(itemsAndStates(engine.job.get()), row.kept);
    EXPECT_EQ(originalsSetAside(h.dir.path()), row.setAside);
    for (const auto& entry : fs::directory_iterator(h.dir.path())) {
      const std::string name = entry.path().filename().string();
      if (const auto at = name.find(".damaged-"); at != std::string::npos) {
        EXPECT_TRUE(sameAsFixture(entry.path(), damagedQueue(row.fixture) / name.substr(0, at)))
            << name;
      }
    }
    const auto lines = h.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(row.line) != l.npos;
    })) << testing::PrintToString(lines);

    const auto told = h.eventsOf<TransferEngine::QueueSetAside>();
    ASSERT_EQ(told.size(), row.toldPartly ? 1u : 0u);
    if (row.toldPartly) {
      EXPECT_EQ(told[0].partly, *row.toldPartly);
      std::vector<std::string> names = told[0].names;
      std::sort(names.begin(), names.end());
      for (auto& name : names) name = name.substr(0, name.find(".damaged-"));
      EXPECT_EQ(names, row.setAside);
    }
    if (!row.setAside.empty()) {
      // What was kept is what the saved queue holds now, and no journal is
      // left to be written over.
      EXPECT_EQ(itemsAndStates(QueueStore(h.dir / "queue.json", h.clock).load()), row.kept);
      EXPECT_FALSE(fs::exists(fs::symlink_status(h.dir / "queue.journal")));
    }
    const bool unsaveable = std::string(row.fixture) == "queue-folder";
    EXPECT_EQ(engine.saveProblem.get().has_value(), unsaveable);
    if (unsaveable) {
      EXPECT_EQ(engine.hold.get(), "Waiting until the queue can be saved");
      EXPECT_TRUE(fs::exists(h.dir / "queue.json/left-here.txt"));
    }
  }
}

// A folder where queue.json goes: the queue is not run while nothing of it
// can be kept, and goes on once the folder has gone.
TEST(SavedQueueDamage, AFolderInPlaceOfTheQueueHoldsItUntilItGoes) {
  EngineHarness h;
  fs::copy(damagedQueue("queue-folder"), h.dir.path(), fs::copy_options::recursive);
  auto& engine = h.started();
  ASSERT_EQ(h.add({h.file("a.bin", "abcd"), h.file("b.bin", "efgh")}), 2);
  h.advance(12s);
  EXPECT_EQ(engine.hold.get(), "Waiting until the queue can be saved");
  EXPECT_TRUE(h.api->callsStartingWith("begin").empty());
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::queued));
  EXPECT_EQ(h.linesStartingWith("Could not save the queue").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Waiting until the queue can be saved").size(), 1u);

  fs::remove_all(h.dir / "queue.json");
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::verified));
  EXPECT_FALSE(engine.hold.get());
  EXPECT_FALSE(engine.saveProblem.get());
  EXPECT_EQ(h.linesStartingWith("The queue is saved again").size(), 1u);
  h.advance(1s);
  EXPECT_EQ(itemsAndStates(h.store.load()),
            (std::vector<std::string>{"a.bin verified", "b.bin verified"}));
}
