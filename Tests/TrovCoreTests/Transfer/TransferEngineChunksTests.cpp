/*
 * Runs small files through the transfer engine against a fake service and checks how it gets over
 * failing chunks, service steps, polls and lost finishes. Failures are set up before the file is
 * added, either queued for the next call of one kind or thrown from a hook that sees each call by
 * name. The engine then runs on the harness's clock until it settles or reaches a wanted state.
 * What it did is read back from the item's state, the calls the fake recorded, the pauses it slept
 * and its log lines, whose wording is therefore part of what is tested.
 */
#include <gtest/gtest.h>

#include "EngineHarness.hpp"
#include "Platform/Files.hpp"

using namespace trov;
using namespace trov::test;
using namespace std::chrono_literals;
using Engine = TransferEngine;

TEST(TransferEngineChunks, PassingFailuresAreRetriedAndOthersFailTheFileAtOnce) {
  struct Case {
    TrovAPIError error;
    bool retried;
  };
  // A dropped connection, a wrong chunk route and the statuses 408, 429 and 503 may pass, so they
  // are tried again. A 400, a 404 or an answer that cannot be read ends the file at the first try.
  for (const auto& c :
       {Case{TrovAPIError::server(503), true}, Case{TrovAPIError::server(429), true},
        Case{TrovAPIError::server(408), true},
        Case{TrovAPIError::transport("The connection dropped."), true},
        Case{TrovAPIError::wrongChunkRoute(), true}, Case{TrovAPIError::server(404), false},
        Case{TrovAPIError::server(400, "No."), false},
        Case{TrovAPIError::badResponse("chunk"), false}}) {
    SCOPED_TRACE(c.error.errorDescription());
    EngineHarness h;
    // Only one put fails, so a single retry is enough: one log line, one pause of 2 s, then
    // verified.
    h.api->failNext(FakeTrovAPI::Op::putChunk, c.error);
    h.started();
    h.add({h.file("a.bin", "abcd")});
    ASSERT_TRUE(h.settle());
    const auto retries = h.linesStartingWith("Chunk ");
    if (c.retried) {
      EXPECT_EQ(retries,
                (std::vector<std::string>{"Chunk 0 of a.bin did not get through (" +
                                          c.error.errorDescription() + "); trying again in 2 s"}));
      EXPECT_EQ(h.item(0).state, ItemState::verified);
      EXPECT_EQ(h.sleeper.sleeps().front(), 2.0);
    } else {
      EXPECT_TRUE(retries.empty());
      EXPECT_EQ(h.item(0).state, ItemState::failed);
      EXPECT_EQ(h.linesStartingWith("Failed"),
                (std::vector<std::string>{"Failed: a.bin: " + c.error.errorDescription()}));
    }
  }
}

// A run hands its hash and its upload's id to the engine in a room of 64
// characters; an id that does not fit goes another way, whole.
TEST(TransferEngineChunks, TheHashAndAnUploadIdOfAnyLengthReachTheItemAndTheSavedQueueWhole) {
  // The lengths sit around the 64 characters of room: 64 is the longest id that fits, 65 the first
  // that does not.
  for (const std::size_t length : {2u, 64u, 65u, 200u}) {
    SCOPED_TRACE(length);
    EngineHarness h;
    h.api->setUploadIDPrefix(std::string(length - 1, 'u'));
    // The fake ends its first id with "1", so a prefix of length - 1 gives an id of exactly the
    // wanted length.
    const std::string id = std::string(length - 1, 'u') + "1";
    // With the finish held back the item stays in checking, which gives time to look at the saved
    // queue before the upload is over.
    h.holdCalls("finish");
    auto& engine = h.started();
    h.add({h.file("a.bin", "abcd")});
    ASSERT_TRUE(h.runUntil([&] { return h.item(0).state == ItemState::checking; }));
    engine.flush();
    const auto saved = h.store.load();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->items.at(0).uploadID, id);
    // The SHA-256 of the four bytes "abcd".
    EXPECT_EQ(saved->items.at(0).sha256,
              "88d4266fd4e6338d13b845fcf289579d209c897823b9217da3e161936f031589");
    h.release();
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.item(0).state, ItemState::verified);
    EXPECT_EQ(h.item(0).uploadID, id);
    EXPECT_EQ(h.item(0).size, 4);
  }
}

TEST(TransferEngineChunks, SixFailuresFailTheFileKeepingItsChunksAndARetrySendsOnlyTheRest) {
  EngineHarness h;
  // With more slots, chunk 2 could land while chunk 1 is still being retried, and the done chunks
  // expected below would no longer be just chunk 0.
  h.make(1);  // one slot: chunks go strictly one after the other
  h.engine->start(true);
  int failures = 0;
  h.api->setHook([&](const std::string& call, std::stop_token) {
    // The seventh put of chunk 1 gets through, so the retry after the failure can succeed.
    if (call == "put U1 1" && failures < 6) {
      ++failures;
      throw TrovAPIError::server(503);
    }
  });
  h.add({h.file("a.bin", "abcdefghij")});  // three chunks of 4
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::failed);
  EXPECT_EQ(h.item(0).error, "The trov answered 503.");
  EXPECT_EQ(h.item(0).doneChunks, (std::vector<std::int64_t>{0}));
  std::vector<std::string> expected;
  // Six tries have five pauses between them, each twice the one before; the sixth failure fails
  // the file without another pause.
  for (const char* pause : {"2", "4", "8", "16", "32"})
    expected.push_back(
        std::string(
            "Chunk 1 of a.bin did not get through (The trov answered 503.); trying again in ") +
        pause + " s");
  EXPECT_EQ(h.linesStartingWith("Chunk "), expected);
  EXPECT_EQ(h.linesStartingWith("Failed"),
            (std::vector<std::string>{"Failed: a.bin: The trov answered 503."}));

  h.engine->retryFailed();
  EXPECT_EQ(h.linesStartingWith("Retrying"), (std::vector<std::string>{"Retrying 1 file"}));
  // Read before the engine runs on: the retry starts counting attempts from zero but keeps the
  // upload's id, and so the chunk already sent.
  EXPECT_EQ(h.item(0).attempts, 0);
  EXPECT_EQ(h.item(0).uploadID, "U1");
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(h.linesStartingWith("Resuming"),
            (std::vector<std::string>{"Resuming a.bin: 10 bytes, 2 of 3 chunks to send"}));
  // Counted over both runs: chunk 0 was sent in the first and not again, and chunk 2 only in the
  // second.
  EXPECT_EQ(h.api->callsStartingWith("put U1 0").size(), 1u);
  EXPECT_EQ(h.api->callsStartingWith("put U1 2").size(), 1u);
}

TEST(TransferEngineChunks, ANewSpeedLimitAppliesFromTheNextTry) {
  EngineHarness h;
  auto& engine = h.started();
  bool first = true;
  h.api->setHook([&](const std::string& call, std::stop_token) {
    if (call.rfind("put", 0) == 0 && first) {
      first = false;
      // Set while the first put is under way, which was already given no limiter. The second try
      // must pick up the limit, hence a null pointer and then the limiter.
      engine.limiter().setBytesPerSecond(100'000);
      throw TrovAPIError::transport("The connection dropped.");
    }
  });
  h.add({h.file("a.bin", "abcd")});
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.api->limiters(), (std::vector<TokenBucket*>{nullptr, &engine.limiter()}));
}

TEST(TransferEngineChunks, AHoldDuringARetryPauseEndsItAtOnceAndTheFileWaitsQueued) {
  EngineHarness h;
  auto& engine = h.started();
  h.api->failNext(FakeTrovAPI::Op::putChunk, TrovAPIError::server(503));
  h.add({h.file("a.bin", "abcd")});
  ASSERT_TRUE(h.runUntil([&] { return !h.linesStartingWith("Chunk 0").empty(); }));
  // The log line alone does not show that the pause has begun; the hold has to arrive while the
  // run is asleep in it.
  ASSERT_TRUE(h.waitFor([&] { return h.clock.sleepers() == 1; }));
  engine.setHold("sleep", "The computer is asleep; picking up on wake");
  // No virtual time passes: the pause itself is cut short.
  ASSERT_TRUE(h.waitFor([&] { return engine.activeItemIDs->empty(); }));
  EXPECT_EQ(h.item(0).state, ItemState::queued);
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
  EXPECT_EQ(*engine.hold, "The computer is asleep; picking up on wake");

  engine.clearHold("sleep");
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
}

TEST(TransferEngineChunks, ABeginRefusedIsNotRetried) {
  EngineHarness h;
  h.api->failNext(FakeTrovAPI::Op::begin, TrovAPIError::unauthorized());
  auto& engine = h.started();
  h.add({h.file("a.bin", "abcd")});
  // A refused sign-in pauses the whole queue, so the wait is for the pause and for the run to have
  // ended.
  ASSERT_TRUE(h.runUntil([&] { return engine.isPaused() && engine.activeItemIDs->empty(); }));
  EXPECT_TRUE(h.linesStartingWith("begin").empty());
  EXPECT_EQ(h.api->callsStartingWith("begin").size(), 1u);
}

TEST(TransferEngineChunks, StepsOfTheServiceAreRetriedWithTheirLabels) {
  EngineHarness h;
  h.api->failNext(FakeTrovAPI::Op::begin, TrovAPIError::server(502));
  h.api->failNext(FakeTrovAPI::Op::finish, TrovAPIError::transport("The connection timed out."));
  h.started();
  // Adds the folder rather than the file, so the begin is labelled with the path "Shoot/a.bin".
  // The finish is labelled with the upload's id.
  h.add({h.dir.write("files/Shoot/a.bin", "abcd").parent_path()});
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(
      h.linesStartingWith("begin "),
      (std::vector<std::string>{
          "begin Shoot/a.bin did not get through (The trov answered 502.); trying again in 2 s"}));
  EXPECT_EQ(h.linesStartingWith("finish "),
            (std::vector<std::string>{
                "finish U1 did not get through (The connection timed out.); trying again in 2 s"}));
}

TEST(TransferEngineFinish, PollsUntilTheServiceHasCheckedTheFile) {
  struct Case {
    double interval;
    int checks;
    std::vector<double> pauses;
  };
  // The first ten pauses last the poll interval, later ones are longer: 1 s becomes 2 s, and 4 s
  // becomes 5 s.
  std::vector<double> ofOne(10, 1.0), ofFour(10, 4.0);
  ofOne.insert(ofOne.end(), {2.0, 2.0});
  ofFour.insert(ofFour.end(), {5.0, 5.0});
  for (const auto& c : {Case{1.0, 0, {}}, Case{1.0, 12, ofOne}, Case{4.0, 12, ofFour}}) {
    EngineHarness h;
    h.api->setChecksBeforeDone(c.checks);
    h.make().pollInterval = c.interval;
    h.engine->start(true);
    h.add({h.file("a.bin", "abcd")});
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.item(0).state, ItemState::verified);
    EXPECT_EQ(h.api->callsStartingWith("finish").size(), 1u);
    // One more status than checks, as the last one brings the result: 12 checks make 13 requests
    // with 12 pauses between them, and 0 checks make one request and no pause.
    EXPECT_EQ(h.api->callsStartingWith("status").size(), static_cast<std::size_t>(c.checks + 1));
    EXPECT_EQ(h.sleeper.sleeps(), c.pauses);
  }
}

TEST(TransferEngineFinish, PollsKeepTheirPaceWhileTheServiceHoldsTheAnswer) {
  // The service answers a status only after 0.4 s while it checks: the next
  // request still follows a second after the last one was made.
  EngineHarness h;
  h.api->setChecksBeforeDone(2);
  h.api->setHook([&](const std::string& call, std::stop_token stop) {
    // Sleeps on the client's own sleeper, so the 0.4 s does not show up among the engine's pauses.
    if (call.rfind("status", 0) == 0) h.clientSleeper.sleep(std::chrono::milliseconds(400), stop);
  });
  h.started();
  h.add({h.file("a.bin", "abcd")});
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(h.api->callsStartingWith("status").size(), 3u);
  // The time spent waiting for the answer is taken off the interval: 1 s less 0.4 s leaves 0.6 s.
  EXPECT_EQ(h.sleeper.sleeps(), (std::vector<double>{0.6, 0.6}));
}

TEST(TransferEngineFinish, AFailedPollIsRetriedWithinThatPoll) {
  EngineHarness h;
  h.api->setChecksBeforeDone(2);
  h.api->failNext(FakeTrovAPI::Op::status, TrovAPIError::transport("The connection dropped."));
  h.started();
  h.add({h.file("a.bin", "abcd")});
  ASSERT_TRUE(h.settle());
  // The 2 s is the retry of the failed request; the two polls that find the service still checking
  // then keep their usual 1 s.
  EXPECT_EQ(h.sleeper.sleeps(), (std::vector<double>{2.0, 1.0, 1.0}));
}

TEST(TransferEngineFinish, AFinishTheServiceLostIsSentAgainThenTheUploadBeginsAfresh) {
  struct Case {
    int lost;
    std::size_t finishes, begins, lostLines;
    ItemState state;
  };
  // An upload gets three finishes, and the first two losses each log a line; the third loss gives
  // the upload up. Three losses thus need a second begin and a fourth finish, while nine use up
  // three uploads of three finishes, with 3 x 2 = 6 lines, and fail the file.
  for (const auto& c :
       {Case{1, 2, 1, 1, ItemState::verified}, Case{3, 4, 2, 2, ItemState::verified},
        Case{9, 9, 3, 6, ItemState::failed}}) {
    SCOPED_TRACE(c.lost);
    EngineHarness h;
    h.api->loseFinishes(c.lost);
    h.started();
    h.add({h.file("a.bin", "abcd")});
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.item(0).state, c.state);
    EXPECT_EQ(h.api->callsStartingWith("finish").size(), c.finishes);
    EXPECT_EQ(h.api->callsStartingWith("begin").size(), c.begins);
    EXPECT_EQ(h.linesStartingWith("The trov lost the finish of upload ").size(), c.lostLines);
    // The first begin logs no such line, hence begins - 1. When the third upload is lost too, the
    // line is logged once more though no begin follows, which the last term adds: 3 - 1 + 1 = 3.
    EXPECT_EQ(h.linesStartingWith("Beginning upload").size(), c.begins - 1 + (c.lost == 9));
    if (c.lost == 1) {
      EXPECT_EQ(h.linesStartingWith("The trov lost"),
                (std::vector<std::string>{
                    "The trov lost the finish of upload U1 for a.bin; finishing it again"}));
    }
    if (c.state == ItemState::failed) {
      EXPECT_EQ(h.item(0).error, "The trov kept losing this upload.");
    }
  }
}
