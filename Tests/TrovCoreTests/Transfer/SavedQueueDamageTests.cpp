#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "EngineHarness.hpp"
#include "Platform/Files.hpp"
#include "Support/AnotherUser.hpp"
#include "Support/Fixtures.hpp"
#include "Support/SmallFileSystem.hpp"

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

const std::vector<std::string> kFixtureFive = {"Shoot/a.jpg verified", "Shoot/b.jpg queued",
                                               "Shoot/c.jpg queued", "Shoot/d.jpg queued",
                                               "Shoot/e.jpg queued"};

// A damaged saved queue of the fixtures, and what a start makes of it.
struct DamagedQueue {
  const char* fixture;
  const char* unreadable;  // made unreadable (mode 000) before the start
  std::vector<std::string> kept;
  std::vector<std::string> setAside;
  std::string line;                // part of a line of the log
  std::optional<bool> toldPartly;  // none: not told
};

const std::vector<DamagedQueue>& damagedQueues() {
  static const std::vector<DamagedQueue> rows = {
      // Cut short: every record that came whole is kept.
      {"truncated",
       nullptr,
       {"Shoot/a.jpg verified"},
       {"queue.json"},
       "The saved queue could not be read whole (not JSON: ",
       true},
      {"one-byte-short",
       nullptr,
       kFixtureFive,
       {"queue.json"},
       "The saved queue could not be read whole (not JSON: ",
       true},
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
      // The journal wrote the file that did not read again: none is missing.
      {"unknown-state-with-journal",
       nullptr,
       {"Shoot/a.jpg verified", "Shoot/b.jpg queued", "Shoot/d.jpg queued", "Shoot/e.jpg queued",
        "Shoot/c.jpg verified"},
       {"queue.journal", "queue.json"},
       "(item 3 of 5: \"state\": unknown item state \"bogus\"); kept 5 files; it was set aside as ",
       true},
      // The two items of the entry that does not read cannot be placed.
      {"unreadable-entry",
       nullptr,
       {"Shoot/a.jpg queued", "Shoot/b.jpg queued", "Shoot/c.jpg queued"},
       {"queue.json"},
       "(entry 2 of 2: missing key \"name\"); kept 3 files (2 files did not read)",
       true},
      // A field of the job that does not read takes a new job's value...
      {"title-not-text",
       nullptr,
       kFixtureFive,
       {"queue.json"},
       "The saved queue could not be read whole (\"job\": \"title\": expected a string); kept 5 "
       "files; it was set aside as ",
       true},
      // ...but without its destination no file can be placed.
      {"destination-not-text",
       nullptr,
       {},
       {"queue.json"},
       "The saved queue could not be read (\"job\": \"destination\": expected a string)",
       false},
      {"garbage-with-journal", nullptr, {}, {"queue.journal", "queue.json"}, " and ", false},
      // Every line after the bad one is applied: c lands, e goes.
      {"journal-garbage-line",
       nullptr,
       {"Shoot/a.jpg verified", "Shoot/b.jpg verified", "Shoot/c.jpg verified",
        "Shoot/d.jpg queued"},
       {"queue.journal"},
       "The saved queue could not be read whole (line 2 of queue.journal: not JSON: a NUL byte)",
       true},
      // Garbage at the end is damage, not a line a crash cut short.
      {"journal-garbage-end",
       nullptr,
       {"Shoot/a.jpg verified", "Shoot/b.jpg verified", "Shoot/c.jpg queued", "Shoot/d.jpg queued",
        "Shoot/e.jpg queued"},
       {"queue.journal"},
       "The saved queue could not be read whole (line 2 of queue.journal: not JSON: ",
       true},
      {"journal-unreadable",
       "queue.journal",
       kFixtureFive,
       {"queue.journal"},
       "queue.journal: Permission denied)",
       true},
      {"journal-folder",
       nullptr,
       kFixtureFive,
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
  return rows;
}

// Every file of `folder` that came from the fixture, as it was, and
// `setAside`'s originals once each beside itself with the bytes they had.
void expectSetAsideOnce(const fs::path& folder, const DamagedQueue& row) {
  EXPECT_EQ(originalsSetAside(folder), row.setAside);
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (const auto at = name.find(".damaged-"); at != std::string::npos) {
      EXPECT_TRUE(sameAsFixture(entry.path(), damagedQueue(row.fixture) / name.substr(0, at)))
          << name;
    }
  }
}

// A small file system mounted at `folder` holding the fixture's damaged
// queue, and full; nothing when it cannot be mounted.
std::optional<SmallFileSystem> fullDiskHolding(const fs::path& folder, const std::string& fixture) {
  fs::create_directories(folder);
  auto disk = SmallFileSystem::mountOn(folder, 64 * 1024);
  if (!disk) return disk;
  fs::copy(damagedQueue(fixture), folder, fs::copy_options::recursive);
  disk->fill();
  return disk;
}

// The names a QueueSetAside event gave, as the files they came from.
std::vector<std::string> originalsTold(const TransferEngine::QueueSetAside& told) {
  std::vector<std::string> names = told.names;
  std::sort(names.begin(), names.end());
  for (auto& name : names) name = name.substr(0, name.find(".damaged-"));
  return names;
}

}  // namespace

// Every damaged saved queue: what the engine keeps and runs, what it sets
// aside beside the queue with the bytes it had, the line of the log that
// says why, and whether the person is told.
TEST(SavedQueueDamage, WhatReadsIsKeptAndTheRestIsSetAsideAndTold) {
  for (const auto& row : damagedQueues()) {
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
    expectSetAsideOnce(h.dir.path(), row);
    const auto lines = h.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(row.line) != l.npos;
    })) << testing::PrintToString(lines);
    // Only a line a crash cut short is said to be one.
    EXPECT_EQ(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("by a crash") != l.npos; }),
              std::string(row.fixture) == "journal-cut-short")
        << testing::PrintToString(lines);

    const auto told = h.eventsOf<TransferEngine::QueueSetAside>();
    ASSERT_EQ(told.size(), row.toldPartly ? 1u : 0u);
    if (row.toldPartly) {
      EXPECT_EQ(told[0].partly, *row.toldPartly);
      EXPECT_EQ(originalsTold(told[0]), row.setAside);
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

// A damaged queue met with a full disk: what was kept cannot be written, so
// the damaged files stay where they are, as they were, and the queue runs
// from memory. Quit and started again with room, Trov recovers them again:
// every record that read is in the queue, and each damaged file is set
// aside once, the person told once.
TEST(SavedQueueDamage, AFullDiskLeavesTheDamagedFilesForTheNextStart) {
  for (const auto& row : damagedQueues()) {
    if (row.setAside.empty()) continue;
    SCOPED_TRACE(row.fixture);
    std::unique_ptr<QueueStore> store;  // outlives the engine
    EngineHarness h;
    const fs::path data = h.dir / "data";
    auto disk = fullDiskHolding(data, row.fixture);
    if (!disk) GTEST_SKIP() << SmallFileSystem::whyNot();
    // Each start as a new process would: a new store over the same files.
    auto start = [&] {
      h.engine.reset();
      store = std::make_unique<QueueStore>(data / "queue.json", h.clock);
      h.otherStore = store.get();
      auto& engine = h.make();
      std::optional<AsAnotherUser> other;
      if (row.unreadable) {
        ::chmod(h.dir.path().c_str(), 0777);
        ::chmod(data.c_str(), 0777);
        ::chmod((data / row.unreadable).c_str(), 0);
        other.emplace();
      }
      engine.start(true);
    };
    auto quit = [&] {
      h.engine->pauseForQuit();
      h.engine->flush();
    };

    start();
    EXPECT_EQ(itemsAndStates(h.engine->job.get()), row.kept);
    if (!row.kept.empty()) {
      // Nothing to put in their place yet: they stay, byte for byte.
      EXPECT_EQ(originalsSetAside(data), std::vector<std::string>{});
      for (const auto& entry : fs::directory_iterator(damagedQueue(row.fixture)))
        EXPECT_TRUE(sameAsFixture(data / entry.path().filename(), entry.path())) << entry.path();
      EXPECT_TRUE(h.engine->saveProblem.get());
      EXPECT_FALSE(h.engine->hold.get());  // a full disk does not hold the queue
      EXPECT_TRUE(h.eventsOf<TransferEngine::QueueSetAside>().empty());
      const auto said = h.linesStartingWith("The saved queue could not be read");
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find("No space left on device, so it stays where it is until what was "
                             "kept can be saved"),
                std::string::npos)
          << said[0];
      quit();
      EXPECT_EQ(originalsSetAside(data), std::vector<std::string>{});
    } else {
      // Nothing was kept, so nothing needs room: they go aside at once.
      quit();
      expectSetAsideOnce(data, row);
    }

    disk->release();
    start();
    EXPECT_EQ(itemsAndStates(h.engine->job.get()), row.kept);
    expectSetAsideOnce(data, row);
    const auto told = h.eventsOf<TransferEngine::QueueSetAside>();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(originalsTold(told[0]), row.setAside);
    EXPECT_FALSE(h.engine->saveProblem.get());
    EXPECT_EQ(itemsAndStates(QueueStore(data / "queue.json", h.clock).load()), row.kept);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "queue.journal")));

    // A third start finds nothing left to recover.
    quit();
    start();
    EXPECT_EQ(itemsAndStates(h.engine->job.get()), row.kept);
    expectSetAsideOnce(data, row);
    EXPECT_EQ(h.eventsOf<TransferEngine::QueueSetAside>().size(), 1u);
  }
}

// Room that comes back while Trov runs: the save tried again every few
// seconds writes what was kept and sets the damaged files aside, once, and
// only then is the person told. A journal that cannot have a second name
// (a folder) goes aside after the new queue.json is in place.
TEST(SavedQueueDamage, TheFirstSaveWithRoomSetsTheDamagedFilesAside) {
  for (const std::string name : {"unknown-state-with-journal", "journal-folder"}) {
    SCOPED_TRACE(name);
    const auto& rows = damagedQueues();
    const auto& row = *std::find_if(rows.begin(), rows.end(),
                                    [&](const DamagedQueue& r) { return r.fixture == name; });
    std::unique_ptr<QueueStore> store;  // outlives the engine
    EngineHarness h;
    const fs::path data = h.dir / "data";
    auto disk = fullDiskHolding(data, name);
    if (!disk) GTEST_SKIP() << SmallFileSystem::whyNot();
    store = std::make_unique<QueueStore>(data / "queue.json", h.clock);
    h.otherStore = store.get();
    auto& engine = h.make();
    engine.start(true);
    h.advance(6s);  // tried again, still full
    EXPECT_TRUE(engine.saveProblem.get());
    EXPECT_EQ(originalsSetAside(data), std::vector<std::string>{});
    EXPECT_TRUE(h.eventsOf<TransferEngine::QueueSetAside>().empty());

    disk->release();
    h.advance(6s);
    EXPECT_FALSE(engine.saveProblem.get());
    expectSetAsideOnce(data, row);
    const auto told = h.eventsOf<TransferEngine::QueueSetAside>();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_TRUE(told[0].partly);
    EXPECT_EQ(originalsTold(told[0]), row.setAside);
    EXPECT_EQ(
        h.linesStartingWith("The saved queue that could not be read was set aside as ").size(), 1u);
    EXPECT_EQ(itemsAndStates(QueueStore(data / "queue.json", h.clock).load()), row.kept);
    EXPECT_FALSE(fs::exists(fs::symlink_status(data / "queue.journal")));
    h.engine.reset();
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
