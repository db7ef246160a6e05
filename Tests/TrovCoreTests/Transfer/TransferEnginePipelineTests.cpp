/*
 * Follows files through the upload pipeline (hashing, begin, chunk sends, finish and the service's
 * check) and through the ways each step can turn out: already there, conflict, upload lost, token
 * refused, file gone or changed. Tests steer the path in two ways: they save a job before the
 * engine is made, so that it picks up a kept hash and upload id, or they set a hook on the fake
 * service, which sees each call as text such as "put U1 0" and may throw, wait or change a file.
 * Results are read from item states, log lines, events and the bytes the fake received.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "EngineHarness.hpp"
#include "Platform/Cancelled.hpp"
#include "Support/SampleJob.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"

using namespace trov;
using namespace trov::test;
using namespace std::chrono_literals;
using Engine = TransferEngine;

namespace {

const std::string kHash10 =
    "72399361da6a7754fec986dca5b7cbaf1c810a28ded4abaf56b2106d06cb78b0";  // abcdefghij

// A saved job of one paused file that already carries its hash and maybe an
// upload, so a test can shape the item before the engine sees it.
TransferItem savedItem(EngineHarness& h, std::optional<std::string> uploadID) {
  const auto path = h.file("a.bin", "abcdefghij");
  // The item carries the file's real size and modification time, with the nanoseconds as a
  // fraction of a second. They have to match the disk for the kept hash to be used; when they
  // differ the engine hashes again, as AKeptHashIsTakenAfreshWhenTheFileChangedSinceItWasAdded
  // shows.
  struct stat st {};
  ::stat(path.c_str(), &st);
  TransferItem item{sampleUuid(2),
                    sampleUuid(3),
                    path.string(),
                    "a.bin",
                    10,
                    st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9};
  item.sha256 = kHash10;
  item.uploadID = std::move(uploadID);
  return item;
}

// Writes the job to the harness's store. Call it before h.make().start(), since the engine picks
// the job up from there. The entry's id, sampleUuid(3), is the one savedItem also puts on its
// item, so a change to one needs the same change in the other.
void saveJob(EngineHarness& h, std::vector<TransferItem> items) {
  TransferJob job{.id = sampleUuid(1), .createdAt = sampleDate(9, 0, 0)};
  job.entries.push_back(
      {sampleUuid(3), "/x", "x", false, 1, 10, std::nullopt, sampleDate(9, 0, 0)});
  job.items = std::move(items);
  h.store.save(job);
}

// Adds the file while the queue is paused, changes it, then lets the queue
// run until it settles.
bool addChangeAndSend(EngineHarness& h, const std::filesystem::path& file,
                      const std::function<void()>& change) {
  auto& engine = *h.engine;
  engine.ensureJob("", "", "");
  // Nothing may read the file until change() has run. Pausing makes the add record the old size
  // and time while the hashing, after resume, meets the new state.
  engine.pause();
  h.add({file});
  change();
  engine.resume();
  return h.settle();
}

}  // namespace

TEST(TransferEnginePipeline,
     ExistsAnswerNamesAFreshFileAlreadyThereAndAResumedOneFinishedWhileAway) {
  for (const bool resumed : {false, true}) {
    EngineHarness h;
    // The fake already has this hash at a.bin, so the begin is answered with "exists". What that
    // means depends on the saved upload id: without one, somebody else's copy was there before;
    // with U9, this job's own upload finished while the engine was away, and alreadyThere stays
    // false.
    h.api->putFile("a.bin", kHash10);
    saveJob(h, {savedItem(h, resumed ? std::optional<std::string>("U9") : std::nullopt)});
    h.make().start(true);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.item(0).state, ItemState::verified);
    EXPECT_EQ(h.item(0).alreadyThere, !resumed);
    EXPECT_TRUE(h.item(0).finishedAt);
    EXPECT_EQ(h.linesStartingWith(resumed ? "Landed and checked (finished while away): a.bin"
                                          : "Already in the trov, same hash: a.bin")
                  .size(),
              1u);
    // The kept hash was used: no hashing state, no second reading.
    EXPECT_TRUE(h.api->callsStartingWith("put").empty());
  }
}

TEST(TransferEnginePipeline, ConflictWaitsForTheDecisionThenReplacesOrKeeps) {
  for (const bool replace : {true, false}) {
    EngineHarness h;
    h.api->conflictAt("Shoot/a.jpg");
    auto& engine = h.started();
    // write returns the file's path and parent_path makes it the folder, so the whole of Shoot is
    // added and the relative path is Shoot/a.jpg, the one set to conflict.
    h.add({h.dir.write("files/Shoot/a.jpg", "abcdefghij").parent_path()});
    ASSERT_TRUE(h.runUntil([&] { return !h.events.empty(); }));
    EXPECT_EQ(h.item(0).state, ItemState::conflict);
    EXPECT_EQ(h.item(0).error, "A different file is already at Shoot/a.jpg.");
    EXPECT_EQ(
        h.linesStartingWith("A different file"),
        (std::vector<std::string>{"A different file is at Shoot/a.jpg; waiting for a decision"}));
    EXPECT_EQ(h.eventsOf<Engine::DecisionNeeded>(),
              (std::vector<Engine::DecisionNeeded>{{"a.jpg"}}));
    // A file waiting for a decision doesn't keep the job open: the job reports that it finished,
    // with the conflict counted.
    ASSERT_TRUE(h.runUntil([&] { return !h.eventsOf<Engine::JobFinished>().empty(); }));
    // The first number counts verified files and the fourth counts conflicts, so this is {0, 0, 0,
    // 1} now and {1, 0, 0, 0} once the file has been replaced.
    EXPECT_EQ(h.eventsOf<Engine::JobFinished>().back(), (Engine::JobFinished{0, 0, 0, 1}));

    engine.resolveConflict(h.item(0).id, replace);
    ASSERT_TRUE(h.settle());
    if (replace) {
      EXPECT_EQ(h.linesStartingWith("Will replace Shoot/a.jpg in the trov").size(), 1u);
      // Replacing sends a second begin that carries the word "replace". Keeping the trov's copy
      // sends none, so in the other branch the count of begins stays at one.
      EXPECT_EQ(h.api->callsStartingWith("begin").back(), "begin Shoot/a.jpg replace");
      EXPECT_EQ(h.item(0).state, ItemState::verified);
      EXPECT_EQ(h.eventsOf<Engine::JobFinished>().back(), (Engine::JobFinished{1, 0, 0, 0}));
    } else {
      EXPECT_EQ(h.linesStartingWith("Left the trov's copy of Shoot/a.jpg").size(), 1u);
      EXPECT_EQ(h.item(0).state, ItemState::skipped);
      EXPECT_TRUE(h.item(0).finishedAt);
      // The sentence about the conflict stays on the skipped item as the reason it was not sent.
      EXPECT_EQ(h.item(0).error, "A different file is already at Shoot/a.jpg.");
      EXPECT_EQ(h.api->callsStartingWith("begin").size(), 1u);
    }
    // Resolving again, or resolving a file not in conflict, does nothing.
    engine.resolveConflict(h.item(0).id, true);
    EXPECT_EQ(h.linesStartingWith("Will replace").size(), replace ? 1u : 0u);
  }
}

TEST(TransferEnginePipeline, AnUploadLostThreeTimesFailsTheFile) {
  EngineHarness h;
  // Every chunk send finds the upload gone.
  h.api->setHook([&](const std::string& call, std::stop_token) {
    // Cuts the upload id out of the call's text: in "put U1 0" the next space after position 4 is
    // at 6, so two characters are taken, "U1". Forgetting that id makes the send find its upload
    // gone.
    if (call.rfind("put ", 0) == 0) h.api->forget(call.substr(4, call.find(' ', 4) - 4));
  });
  h.started();
  h.add({h.file("a.bin", "abcd")});
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::failed);
  EXPECT_EQ(h.item(0).error, "The trov kept losing this upload.");
  // Starting the upload again happens inside one run, so three lost uploads still count as a
  // single attempt.
  EXPECT_EQ(h.item(0).attempts, 1);
  // The id of a lost upload must not stay on the item, or a later retry would ask for an upload
  // that no longer exists.
  EXPECT_FALSE(h.item(0).uploadID);
  EXPECT_EQ(
      h.linesStartingWith("Beginning upload"),
      (std::vector<std::string>{
          "Beginning upload U1 for a.bin again: The trov forgot this upload; starting it again.",
          "Beginning upload U2 for a.bin again: The trov forgot this upload; starting it again.",
          "Beginning upload U3 for a.bin again: The trov forgot this upload; starting it again."}));
  EXPECT_EQ(h.linesStartingWith("Failed"),
            (std::vector<std::string>{"Failed: a.bin: The trov kept losing this upload."}));
  EXPECT_EQ(h.eventsOf<Engine::ItemFailed>(),
            (std::vector<Engine::ItemFailed>{{"a.bin", "The trov kept losing this upload."}}));
}

TEST(TransferEnginePipeline, AnUploadLostAtFinishBeginsAgainAndLands) {
  EngineHarness h;
  // Just the next finish fails, so the second upload goes through. This path has its own wording,
  // "again at finish", unlike an upload lost while sending chunks.
  h.api->failNext(FakeTrovAPI::Op::finish, TrovAPIError::uploadGone());
  h.started();
  h.add({h.file("a.bin", "abcd")});
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(h.linesStartingWith("Beginning upload"),
            (std::vector<std::string>{"Beginning upload U1 for a.bin again at finish: The trov "
                                      "forgot this upload; starting it again."}));
}

TEST(TransferEnginePipeline, TheServicesFailedCheckFailsTheFileWithItsReason) {
  for (const std::optional<std::string>& reason :
       {std::optional<std::string>("Hash mismatch."), std::optional<std::string>()}) {
    EngineHarness h;
    h.api->setFinalStatus(UploadStatus{.state = UploadStatus::State::failed, .error = reason});
    h.started();
    h.add({h.file("a.bin", "abcd")});
    ASSERT_TRUE(h.settle());
    // When the service gives no reason, the engine's own sentence stands in, so a failed file has
    // a reason in both cases.
    const std::string why = reason.value_or("The trov could not check the file after it landed.");
    EXPECT_EQ(h.item(0).error, why);
    EXPECT_EQ(h.linesStartingWith("Failed"), (std::vector<std::string>{"Failed: a.bin: " + why}));
  }
}

TEST(TransferEnginePipeline, RefusedOrMissingTokenPausesTheQueueWithoutFailingFiles) {
  struct Case {
    TrovAPIError error;
    std::string line;
  };
  for (const auto& c :
       {Case{TrovAPIError::unauthorized("Device revoked.", "TROV-4100"),
             "The trov refused this computer's token; the queue is paused while that is checked"},
        Case{TrovAPIError::notConnected(), "No token to send with; the queue waits"}}) {
    EngineHarness h;
    // The refusal comes while both files are sending.
    h.api->setHook([&](const std::string& call, std::stop_token stop) {
      // The first send of U1 waits until U2 is sending too, and then throws. Without the wait the
      // refusal could come before b.bin had started, and stopping a running neighbour would go
      // untested.
      if (call == "put U1 0") {
        while (h.api->callsStartingWith("put U2").empty()) std::this_thread::sleep_for(1ms);
        throw c.error;
      }
      // Other sends last until they are asked to stop. If the pause didn't stop b.bin, the active
      // set would never empty and the runUntil below would fail.
      if (call.rfind("put", 0) == 0)
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    });
    auto& engine = h.started();
    h.add({h.file("a.bin", "abcdefghij"), h.file("b.bin", "abcd")});
    ASSERT_TRUE(h.runUntil([&] { return engine.isPaused() && engine.activeItemIDs->empty(); }));
    EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::queued));
    // This is a pause, not a hold, and it is marked as the engine's own doing. That mark is what
    // lets resumeIfTheTrovPausedIt return true further down.
    EXPECT_TRUE(engine.pausedByTrov());
    // Two files were under way, yet the trouble is told once for the queue and not once for each
    // file.
    EXPECT_EQ(h.linesStartingWith(c.line).size(), 1u);
    EXPECT_TRUE(h.linesStartingWith("Failed").empty());
    if (c.error.kind() == TrovAPIError::Kind::unauthorized) {
      EXPECT_EQ(h.eventsOf<Engine::SignedOut>(),
                (std::vector<Engine::SignedOut>{
                    {RefusedToken{.said = "Device revoked.", .code = "TROV-4100"}}}));
    } else {
      EXPECT_EQ(h.eventsOf<Engine::NoToken>().size(), 1u);
    }
    // Signed in again: the application resumes the queue it paused.
    h.api->setHook({});
    // The hook had to be taken off first, or the restarted sends would be refused again.
    EXPECT_TRUE(engine.resumeIfTheTrovPausedIt());
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::verified));
  }
}

TEST(TransferEnginePipeline, AFileGoneOrUnreadableBeforeHashingFailsWithAPlainSentence) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    const char* sentence;
  };
  const Case cases[] = {
      {"gone", [](const auto& p) { std::filesystem::remove(p); },
       "The file is no longer where it was."},
      // A folder in its place opens but cannot be read, even by root.
      {"unreadable",
       [](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_directory(p);
       },
       "Could not read gone.bin."},
  };
  // The two sentences tell the cases apart: nothing at the path is a file that moved or was
  // deleted, while something there that can't be read is named in the message.
  for (const auto& c : cases) {
    EngineHarness h;
    h.started();
    const auto path = h.file("gone.bin", "x");
    ASSERT_TRUE(addChangeAndSend(h, path, [&] { c.change(path); })) << c.name;
    EXPECT_EQ(h.item(0).state, ItemState::failed) << c.name;
    EXPECT_EQ(h.linesStartingWith("Failed"),
              (std::vector<std::string>{std::string("Failed: gone.bin: ") + c.sentence}));
  }
}

TEST(TransferEnginePipeline, AFileChangedAfterItWasAddedGoesAsItIsWhenHashed) {
  // Grown, shrunk, and grown past what a run reads whole.
  for (const std::string& now : {std::string("abcdefghijklmnopq"), std::string("ab"),
                                 std::string(UploadRun::kReadWhole + 1, 'g')}) {
    EngineHarness h;
    h.started();
    const auto path = h.file("a.bin", "abcdefghij");
    ASSERT_TRUE(addChangeAndSend(h, path, [&] { h.file("a.bin", now); })) << now.size();
    EXPECT_EQ(h.item(0).state, ItemState::verified) << now.size();
    // The size and time are those found when the file was hashed, not when it was added: 10 bytes
    // become 17, 2, or one more than kReadWhole.
    EXPECT_EQ(h.item(0).size, static_cast<std::int64_t>(now.size()));
    struct stat st {};
    ::stat(path.c_str(), &st);
    EXPECT_DOUBLE_EQ(h.item(0).mtime, st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
    EXPECT_EQ(h.api->fileAt("a.bin"), FileHasher::sha256(now));
    // The first upload already has the new size, so the begin waited for the hashing and no upload
    // was started with the old size.
    ASSERT_TRUE(h.api->upload("U1"));
    EXPECT_EQ(h.api->upload("U1")->size, static_cast<std::int64_t>(now.size()));
    EXPECT_TRUE(h.linesStartingWith("Chunk").empty()) << now.size();
  }
}

TEST(TransferEnginePipeline, ASmallFileShowsItsHashingStateBeforeItsBegin) {
  // Read whole and hashed by its run, it still passes through hashing with
  // its hash, and that is what the begin carries.
  EngineHarness h;
  auto& engine = h.started();
  std::vector<ItemState> seen;
  std::optional<std::string> hashWhileHashing;
  auto watch = engine.job.subscribe([&](const auto& job) {
    if (!job || job->items.empty()) return;
    const TransferItem& item = job->items[0];
    // The job is published on other changes than the state too, so repeats are dropped and seen
    // holds the order of the states passed through.
    if (seen.empty() || seen.back() != item.state) seen.push_back(item.state);
    // Taken at this moment because the finished item has a hash anyway; reading it later would not
    // show that it was there during hashing.
    if (item.state == ItemState::hashing) hashWhileHashing = item.sha256;
  });
  h.add({h.file("a.bin", "abcdefghij")});
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(seen,
            (std::vector<ItemState>{ItemState::queued, ItemState::hashing, ItemState::uploading,
                                    ItemState::checking, ItemState::verified}));
  EXPECT_EQ(hashWhileHashing, kHash10);
  EXPECT_EQ(h.api->fileAt("a.bin"), kHash10);
}

TEST(TransferEnginePipeline, ASmallFileIsSentFromTheBytesItsHashWasTakenFrom) {
  // Up to 64 KiB a file is read once, and its chunks carry those bytes; a
  // larger one is read again for its chunks.
  struct Case {
    std::size_t size;
    std::int64_t chunkSize;
    int fromMemory;  // chunks
  };
  // Ten bytes in chunks of 4 go as 4 + 4 + 2, three chunks from memory. Exactly 64 KiB is still
  // read whole and goes as one chunk. One byte more makes two chunks, both read from the file
  // again, so none come from memory.
  for (const Case c :
       {Case{10, 4, 3}, Case{64 * 1024, 64 * 1024, 1}, Case{64 * 1024 + 1, 64 * 1024, 0}}) {
    EngineHarness h;
    h.started();
    h.api->setChunkSize(c.chunkSize);
    std::string bytes(c.size, '\0');
    // The pattern repeats every 23 bytes, which doesn't divide either chunk size, so a chunk read
    // from the wrong offset would show up in the comparison.
    for (std::size_t i = 0; i < c.size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
    h.add({h.file("a.bin", bytes)});
    ASSERT_TRUE(h.settle()) << c.size;
    EXPECT_EQ(h.item(0).state, ItemState::verified) << c.size;
    const auto upload = h.api->upload("U1");
    ASSERT_TRUE(upload) << c.size;
    EXPECT_EQ(upload->sentFromMemory, c.fromMemory) << c.size;
    std::string landed;
    // The chunks put together must equal the file, which also catches a chunk that is missing,
    // doubled or cut short.
    for (const auto& [index, chunk] : upload->sent) landed += chunk;
    EXPECT_EQ(landed, bytes) << c.size;
  }
}

TEST(TransferEnginePipeline, AFileThatChangesWhileItIsSentFailsSayingSoUnlessItsBytesWereHeld) {
  // A file read again for its chunks is looked at before the finish. A
  // small one sends the bytes its hash was taken from, which land as read;
  // should the service's check fail all the same (a chunk that went through
  // a node or paced reads the file), the change is still what is said.
  struct Case {
    std::string before;
    // Whether the run keeps the whole file in memory; the large case is one byte over that limit.
    bool held;
    bool checkFails;
  };
  for (const Case& c : {Case{"abcdefghij", true, false}, Case{"abcdefghij", true, true},
                        Case{std::string(UploadRun::kReadWhole + 1, 'a'), false, false}}) {
    EngineHarness h;
    h.started();
    // The chunk sizes give each case at least two chunks: ten bytes by 4 makes three, and the
    // large file by 64 KiB makes two. The hook below waits for chunk 1, so a single chunk would
    // leave the file unchanged.
    h.api->setChunkSize(c.held ? 4 : 64 * 1024);
    if (c.checkFails)
      h.api->setFinalStatus(UploadStatus{.state = UploadStatus::State::failed, .error = "Hash."});
    const auto path = h.file("a.bin", c.before);
    h.api->setHook([&](const std::string& call, std::stop_token) {
      // The hash was taken before any chunk went out, so from here on the file on disk no longer
      // matches it in size or content.
      if (call == "put U1 1") h.file("a.bin", c.before + ", and then some");
    });
    h.add({path});
    ASSERT_TRUE(h.settle()) << c.held << c.checkFails;
    // The held files get as far as the finish, whatever the check then says. The large one is
    // found changed before that, so the service is never asked to finish it.
    EXPECT_EQ(h.api->callsStartingWith("finish").empty(), !c.held);
    if (c.held && !c.checkFails) {
      EXPECT_EQ(h.item(0).state, ItemState::verified);
      const auto upload = h.api->upload("U1");
      ASSERT_TRUE(upload);
      std::string landed;
      for (const auto& [index, chunk] : upload->sent) landed += chunk;
      // What landed is the old content, although the file on disk is longer by now.
      EXPECT_EQ(landed, c.before);
      EXPECT_EQ(h.api->fileAt("a.bin"), FileHasher::sha256(c.before));
      continue;
    }
    EXPECT_EQ(h.item(0).state, ItemState::failed);
    // In the held case the service's reason was "Hash.", but the file is seen to have changed and
    // that explains more, so it replaces the service's reason.
    EXPECT_EQ(h.item(0).error, "The file changed while it was being sent.");
    EXPECT_EQ(
        h.linesStartingWith("Failed"),
        (std::vector<std::string>{"Failed: a.bin: The file changed while it was being sent."}));
  }
}

TEST(TransferEnginePipeline, AKeptHashIsTakenAfreshWhenTheFileChangedSinceItWasAdded) {
  EngineHarness h;
  auto item = savedItem(h, "U9");
  // These marks cover bytes 0 to 7 of the old content. If they were carried over to the new file,
  // the line below would say 2 of 4 chunks to send, and old and new bytes would be mixed.
  item.doneChunks = {0, 1};
  item.chunkSize = 4;
  saveJob(h, {item});
  // Written after the save and before the engine is made, so the saved size and time are out of
  // date when the engine first looks at the file.
  h.file("a.bin", "ABCDEFGHIJKLMN");  // new content, new size
  h.make().start(true);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  // Fourteen bytes in chunks of 4 make 4 + 4 + 4 + 2, the four chunks counted in the line below.
  EXPECT_EQ(h.item(0).size, 14);
  EXPECT_NE(h.item(0).sha256, kHash10);
  EXPECT_EQ(h.api->fileAt("a.bin"), h.item(0).sha256);
  // A fresh upload of the new bytes, all of them sent.
  EXPECT_EQ(h.linesStartingWith("Sending"),
            (std::vector<std::string>{"Sending a.bin: 14 bytes, 4 of 4 chunks to send"}));
}

TEST(TransferEnginePipeline, HashingProgressShowsEveryEightMebibytes) {
  EngineHarness h;
  auto& engine = h.started();
  // A chunk larger than the file, so the 20 MiB go in a single send.
  h.api->setChunkSize(64 * 1024 * 1024);
  std::vector<std::int64_t> seen;
  auto watch = engine.hashingBytes.subscribe([&](const auto& m) {
    // The map goes from item id to bytes hashed so far. It can be published again with the same
    // number, so repeats are left out.
    for (const auto& [id, bytes] : m) {
      if (seen.empty() || seen.back() != bytes) seen.push_back(bytes);
    }
  });
  h.add({h.file("big.bin", std::string(20 * 1024 * 1024, 'z'))});
  ASSERT_TRUE(h.settle());
  // Progress is shown at full steps of 8 MiB: 20 MiB passes 8 and 16, and the last 4 MiB end the
  // hashing without another step, so 20 never appears.
  EXPECT_EQ(seen, (std::vector<std::int64_t>{8 * 1024 * 1024, 16 * 1024 * 1024}));
  // The file's progress must be removed once its hashing ends, or it would go on showing as being
  // hashed at 16 MiB.
  EXPECT_TRUE(engine.hashingBytes->empty());
}
