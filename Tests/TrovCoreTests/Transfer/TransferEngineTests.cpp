#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "EngineHarness.hpp"
#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Support/Eventually.hpp"
#include "Support/SampleJob.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

using namespace trov;
using namespace trov::test;
using namespace std::chrono_literals;
using Engine = TransferEngine;

// ---- start, the pump and the end of a job -------------------------------------------

TEST(TransferEngine, StartPicksUpTheSavedQueueOnceAndStartsOneMonitor) {
  EngineHarness h;
  TransferJob saved{.id = sampleUuid(1), .createdAt = sampleDate(9, 0, 0), .isPaused = true};
  saved.items.push_back(
      TransferItem{sampleUuid(2), sampleUuid(3), "/nowhere/a.jpg", "a.jpg", 10, 1});
  saved.items[0].state = ItemState::uploading;
  h.store.save(saved);

  auto& engine = h.make();
  engine.start(true);
  engine.start(true);
  EXPECT_EQ(h.linesStartingWith("Picked up"),
            (std::vector<std::string>{"Picked up the saved queue: 1 file for the trov root"}));
  EXPECT_EQ(h.item(0).state, ItemState::queued);  // put back for resuming
  EXPECT_EQ(h.network.monitorsStarted(), 1);
}

// An unreadable one is set aside and said (SavedQueueDamage).
TEST(TransferEngine, NoSavedQueueMeansNoJobAndNoLine) {
  EngineHarness h;
  auto& engine = h.started();
  EXPECT_FALSE(engine.job.get());
  EXPECT_TRUE(h.lines().empty());
}

namespace {

// Starts the engine, adds `count` one-byte files (or the ones `make` gives)
// with every begin held, and runs the queue until four files have begun.
::testing::AssertionResult addAndHoldAtFourBegins(
    EngineHarness& h, int count,
    const std::function<std::string(int)>& content = [](int) { return std::string("x"); }) {
  h.holdCalls("begin");
  h.started();
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < count; ++i) files.push_back(h.file("f" + std::to_string(i), content(i)));
  h.add(files);
  if (h.runUntil([&] { return h.api->callsStartingWith("begin").size() == 4; }))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "four files did not begin";
}

}  // namespace

TEST(TransferEngine, PumpRunsAtMostFourFilesInItemOrder) {
  EngineHarness h;
  ASSERT_TRUE(addAndHoldAtFourBegins(h, 7));
  auto& engine = *h.engine;
  std::set<Uuid> firstFour;
  for (int i = 0; i < 4; ++i) firstFour.insert(h.item(i).id);
  // The runs say they started as they go (by the engine's next tick at the
  // latest), and the next files wait in line without counting as active.
  ASSERT_TRUE(h.runUntil([&] { return engine.activeItemIDs->size() == 4; }));
  EXPECT_EQ(*engine.activeItemIDs, firstFour);
  h.advance(5s);
  EXPECT_EQ(h.api->callsStartingWith("begin").size(), 4u);

  h.release();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.states(), std::vector<ItemState>(7, ItemState::verified));
}

// The workers go down the line of files handed to them without the main
// queue: it is not run here after the first four begins, so every file sent
// below was in line by then. Small files wait sixteen to a worker; a larger
// file joins only a short line (three to a worker), and none behind it
// passes it.
TEST(TransferEngine, WorkersGoDownALongLineOfSmallFilesAndAShortOneBeforeALargerFile) {
  for (const bool largeAt40 : {false, true}) {
    SCOPED_TRACE(largeAt40 ? "a larger file 41st" : "small files only");
    EngineHarness h;
    ASSERT_TRUE(addAndHoldAtFourBegins(h, 80, [&](int i) {
      return largeAt40 && i == 40 ? std::string(70'000, 'x') : std::string("x");
    }));
    h.release();
    const std::size_t inLine = largeAt40 ? 40 : 64;
    ASSERT_TRUE(eventually([&] { return h.api->callsStartingWith("status").size() == inLine; }));
    EXPECT_EQ(h.api->callsStartingWith("begin").size(), inLine);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.states(), std::vector<ItemState>(80, ItemState::verified));
  }
}

// Files stopped while they wait in line end without being read: a pause
// leaves them with no hash taken.
TEST(TransferEngine, FilesStoppedInLineEndWithoutBeingRead) {
  EngineHarness h;
  ASSERT_TRUE(addAndHoldAtFourBegins(h, 10));
  auto& engine = *h.engine;
  engine.pause();
  ASSERT_TRUE(h.runUntil([&] { return engine.activeItemIDs->empty(); }));
  EXPECT_EQ(h.states(), std::vector<ItemState>(10, ItemState::queued));
  for (std::size_t i = 4; i < 10; ++i) EXPECT_FALSE(h.item(i).sha256) << i;
}

TEST(TransferEngine, AFolderLandsWithItsLinesAndOneFinishedEvent) {
  EngineHarness h;
  auto& engine = h.started();
  engine.setDestination("Clients/Acme");
  h.file("Shoot/a.bin", "abcdefghij");  // chunks of 4: 3 chunks
  h.file("Shoot/b.bin", "abcd");        // exactly one chunk
  h.file("Shoot/empty.bin", "");        // no chunks at all
  EXPECT_EQ(h.add({h.dir / "files/Shoot"}), 3);
  ASSERT_TRUE(h.settle());

  EXPECT_EQ(h.states(), std::vector<ItemState>(3, ItemState::verified));
  EXPECT_EQ(h.item(0).sha256, FileHasher::sha256("abcdefghij"));
  EXPECT_EQ(h.item(0).doneChunks.size(), 3u);
  EXPECT_TRUE(h.item(2).doneChunks.empty());
  EXPECT_EQ(h.api->fileAt("Clients/Acme/Shoot/a.bin"), FileHasher::sha256("abcdefghij"));
  auto sending = h.linesStartingWith("Sending");
  std::sort(sending.begin(), sending.end());  // the files run side by side
  EXPECT_EQ(sending, (std::vector<std::string>{
                         "Sending Clients/Acme/Shoot/a.bin: 10 bytes, 3 of 3 chunks to send",
                         "Sending Clients/Acme/Shoot/b.bin: 4 bytes, 1 of 1 chunks to send",
                         "Sending Clients/Acme/Shoot/empty.bin: 0 bytes, 0 of 0 chunks to send"}));
  EXPECT_EQ(h.linesStartingWith("Landed and checked: ").size(), 3u);
  EXPECT_EQ(
      h.linesStartingWith("Finished"),
      (std::vector<std::string>{
          "Finished: 3 files landed and checked, 0 failed, 0 skipped, 0 waiting on a decision"}));
  EXPECT_EQ(h.eventsOf<Engine::JobFinished>(), (std::vector<Engine::JobFinished>{{3, 0, 0, 0}}));

  // A later pump with nothing to do says nothing again.
  engine.retryFailed();
  h.advance(2s);
  EXPECT_EQ(h.eventsOf<Engine::JobFinished>().size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Finished").size(), 1u);
}

TEST(TransferEngine, PausedJobEndsWithoutAFinishedLineAndResumesOnce) {
  EngineHarness h;
  h.holdCalls("begin");
  auto& engine = h.started();
  h.add({h.file("a", "x"), h.file("b", "y")});
  ASSERT_TRUE(h.runUntil([&] { return !h.api->calls().empty(); }));
  engine.pause();
  engine.pause();
  ASSERT_TRUE(h.runUntil([&] { return engine.activeItemIDs->empty(); }));
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::queued));
  EXPECT_EQ(h.linesStartingWith("Paused").size(), 1u);
  EXPECT_TRUE(h.linesStartingWith("Finished").empty());
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
  EXPECT_TRUE(engine.isPaused());
  EXPECT_FALSE(engine.pausedByTrov());
  EXPECT_FALSE(engine.resumeIfTheTrovPausedIt());
  EXPECT_TRUE(engine.isPaused());
  // The pause is saved at once.
  EXPECT_TRUE(h.store.load()->isPaused);

  h.api->setHook({});
  engine.resume();
  engine.resume();
  EXPECT_EQ(h.linesStartingWith("Resumed").size(), 1u);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.linesStartingWith("Finished").size(), 1u);
}

namespace {

// Counts the times a file in a folder is replaced (each save renames a new
// file into place).
class ReplacementCounter {
 public:
  ReplacementCounter(const std::filesystem::path& folder, std::string name)
      : name_(std::move(name)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ::inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~ReplacementCounter() { ::close(fd_); }
  int count() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (char* p = buffer; p < buffer + n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(p);
        if (e->len && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  std::string name_;
  int fd_ = -1;
  int count_ = 0;
};

}  // namespace

TEST(TransferEngine, SavesOneSecondAfterAChangeAndAtOnceOnFlush) {
  EngineHarness h;
  auto& engine = h.started();
  const auto path = h.dir / "queue.json";
  ReplacementCounter saves(h.dir.path(), "queue.json");
  engine.setClientName("Acme");
  engine.setTitle("One");
  h.advance(500ms);
  engine.setTitle("Two");
  h.advance(400ms);
  EXPECT_FALSE(std::filesystem::exists(path));
  h.advance(100ms);
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(h.store.load()->title, "Two");
  EXPECT_EQ(saves.count(), 1);  // three changes, one write

  engine.setTitle("Three");
  engine.flush();
  EXPECT_EQ(h.store.load()->title, "Three");
  EXPECT_EQ(saves.count(), 2);
  h.advance(2s);
  EXPECT_EQ(saves.count(), 2);  // the flush took the pending save's place
  engine.clearAll();            // no job: the saved file goes
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(h.linesStartingWith("Cleared the queue").size(), 1u);
  engine.clearAll();
  EXPECT_EQ(h.linesStartingWith("Cleared the queue").size(), 2u);
}

TEST(TransferEngine, SavesWhatChangedAndTheSavedQueueReadsAsTheJob) {
  EngineHarness h;
  auto& engine = h.started();
  ReplacementCounter wholes(h.dir.path(), "queue.json");
  h.add({h.file("shoot/a.bin", "abcdefgh"), h.file("shoot/b.bin", "xyz"), h.file("c.bin", "c")});
  ASSERT_TRUE(h.settle());
  h.advance(1s);  // the last delayed save
  // Compared in their written form: a date loses its fraction of a second
  // when it is saved.
  auto savedNow = [&] {
    return json::dump(json::encode(QueueStore(h.dir / "queue.json", h.clock).load().value()));
  };
  auto current = [&] { return json::dump(json::encode(engine.job.get()->preparedForResume())); };
  EXPECT_EQ(savedNow(), current());

  // Later changes go to the journal beside queue.json, which stays as it is.
  const int wholesBefore = wholes.count();
  engine.remove(h.job().entries.at(0).id);
  engine.setTitle("Only c");
  h.advance(1s);
  EXPECT_EQ(wholes.count(), wholesBefore);
  EXPECT_TRUE(std::filesystem::exists(h.store.journalPath()));
  EXPECT_EQ(savedNow(), current());
  engine.flush();  // the journal is folded in
  EXPECT_EQ(wholes.count(), wholesBefore + 1);
  EXPECT_FALSE(std::filesystem::exists(h.store.journalPath()));
  EXPECT_EQ(savedNow(), current());
}

TEST(TransferEngine, SavesOffTheMainQueueAndAFlushWaitsForTheWrite) {
  EngineHarness h;
  h.backgroundSaves = true;
  auto& engine = h.started();
  engine.setTitle("One");  // no job yet: nothing
  engine.ensureJob("One", "", "");
  h.advance(1s);
  // Written by the saver's thread; its report comes back to the main queue.
  ASSERT_TRUE(h.runUntil([&] { return std::filesystem::exists(h.dir / "queue.json"); }));
  engine.setTitle("Two");
  engine.flush();
  EXPECT_EQ(h.store.load()->title, "Two");
}

TEST(TransferEngine, PauseForQuitLeavesNothingInFlightInTheSavedQueue) {
  EngineHarness h;
  h.holdCalls("put");
  auto& engine = h.started();
  h.add({h.file("a", "abcdefgh")});
  ASSERT_TRUE(h.runUntil([&] { return h.anyIn(ItemState::uploading); }));
  engine.pauseForQuit();
  engine.flush();
  const auto saved = h.store.load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->items.at(0).state, ItemState::queued);
  EXPECT_TRUE(saved->items.at(0).uploadID);  // resumes from the service's chunks
  // Nothing starts again after the quit.
  ASSERT_TRUE(h.runUntil([&] { return engine.activeItemIDs->empty(); }));
  h.advance(5s);
  EXPECT_TRUE(engine.activeItemIDs->empty());
  EXPECT_EQ(h.network.monitorsRunning(), 0);
}
