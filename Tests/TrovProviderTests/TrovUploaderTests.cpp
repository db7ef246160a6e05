/*
 * Follows files through TrovUploader::send against a fake service whose recorded calls show the
 * route: begin, a put for each chunk the service lacks, finish, then status until its check is
 * over. Failures forced along the way show which calls are repeated, which make the upload begin
 * afresh and which reach the caller. Pauses go through the rig's time, which records them, so
 * retry and polling delays can be compared as numbers. The last tests tie a FinishHold to a local
 * file, which delays the landing of its sends or stops them.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "UploaderRig.hpp"

namespace trov {
namespace {

using Op = test::FakeTrovAPI::Op;
using E = TrovAPIError;

// The rig is a base and so is built before these members, which is why their initialisers may
// already call uploader() and local().
struct TrovUploaderTest : ::testing::Test, test::UploaderRig {
  TrovUploader up = uploader();
  std::filesystem::path ten = local("ten.bin", "0123456789");  // chunks 0-3, 4-7, 8-9
  std::shared_ptr<Progress> progress = std::make_shared<Progress>();

  std::vector<std::string> calls() const { return trov->calls(); }
  // The destination is the same for every file, so the empty file below also appears as
  // Jobs/ten.bin in the calls.
  void send(const std::filesystem::path& file, bool replace = false, std::stop_token stop = {}) {
    up.send(file, "Jobs/ten.bin", replace, progress, stop);
  }
};

TEST_F(TrovUploaderTest, SendsTheMissingChunksThenWaitsForTheCheck) {
  // Two answers of "not yet" and then the final one make three status calls with two pauses
  // between them.
  trov->setChecksBeforeDone(2);
  std::vector<std::int64_t> seen;
  auto watch = progress->observe([&](double) { seen.push_back(progress->completedUnitCount()); });
  send(ten);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"begin Jobs/ten.bin", "put U1 0", "put U1 1", "put U1 2",
                                      "finish U1", "status U1", "status U1", "status U1"}));
  EXPECT_EQ(progress->totalUnitCount(), 10);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 0, 4, 8, 10}));  // the total, then each chunk
  // The second pause is one and a half times the first.
  EXPECT_EQ(time.sleeps(), (std::vector<double>{0.5, 0.75}));
  EXPECT_EQ(trov->at("Jobs/ten.bin")->size, 10);
  // Neither limit ever had two holders at once: the chunks went one after another.
  EXPECT_EQ(gate.highWaterMark(), 1);
  EXPECT_EQ(macWide.highWaterMark(), 1);
}

TEST_F(TrovUploaderTest, AnEmptyFileIsBegunFinishedAndChecked) {
  send(local("empty", ""));
  EXPECT_EQ(calls(), (std::vector<std::string>{"begin Jobs/ten.bin", "finish U1", "status U1"}));
  // With no bytes to count the total is 1 and not 0, which keeps the completed fraction defined.
  // No chunk is sent, so nothing is added to it.
  EXPECT_EQ(progress->totalUnitCount(), 1);
  EXPECT_EQ(progress->completedUnitCount(), 0);
}

TEST_F(TrovUploaderTest, ContentTheServiceHoldsIsNotSentAgain) {
  // The same hash at the same path lets the service answer the begin with "already here", and the
  // send ends there.
  trov->putFile("Jobs/ten.bin", FileHasher::sha256("0123456789"));
  send(ten);
  EXPECT_EQ(calls(), (std::vector<std::string>{"begin Jobs/ten.bin"}));
  EXPECT_EQ(progress->fractionCompleted(), 1.0);

  // Every chunk already there: straight to the landing, progress full.
  trov->removeFile("Jobs/ten.bin");
  // Failing the finish leaves an upload that has its three chunks but has not landed, which is the
  // state the next send must pick up.
  trov->failNext(Op::finish, E::server(400));
  EXPECT_THROW(send(ten), E);
  // Calls add up over the sends, so only those made after this point are compared.
  const auto before = calls().size();
  send(ten);
  const auto all = calls();
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()),
            (std::vector<std::string>{"begin Jobs/ten.bin", "finish U1", "status U1"}));
  // Chunks the service already had count as sent, so progress is full without a single put.
  EXPECT_EQ(progress->completedUnitCount(), 10);
}

TEST_F(TrovUploaderTest, AConflictIsANameTakenUnlessReplacing) {
  trov->addFile("Jobs/ten.bin", "other bytes");
  // Caught by hand because EXPECT_THROW checks the type only, and the message matters here.
  try {
    send(ten);
    FAIL();
  } catch (const E& e) {
    EXPECT_EQ(e, E::nameTaken("Something else is already at Jobs/ten.bin."));
  }
  EXPECT_EQ(calls(), (std::vector<std::string>{"begin Jobs/ten.bin"}));
  send(ten, true);
  EXPECT_EQ(trov->at("Jobs/ten.bin")->sha256, FileHasher::sha256("0123456789"));
}

// A service that answers conflict even to a replacing begin.
struct StubbornTrov : test::FakeTrov {
  // Records the call through enter(), as the fake's own calls are recorded, so it still shows in
  // calls(). The added word "replace" tells the two kinds of begin apart.
  BeginResult begin(const std::string& path, std::int64_t, const std::string&, double, bool replace,
                    std::optional<std::int64_t>, const std::optional<std::string>&,
                    std::stop_token stop) override {
    enter(Op::begin, "begin " + path + (replace ? " replace" : ""), stop);
    return {BeginResult::Conflict{}};
  }
};

TEST_F(TrovUploaderTest, AConflictThatPersistsIsA409) {
  auto stubborn = std::make_shared<StubbornTrov>();
  up.api = stubborn;
  try {
    up.send(ten, "Jobs/ten.bin", false, nullptr, {});
    FAIL();
  } catch (const E& e) {
    EXPECT_TRUE(e.isNameTaken());
  }
  try {
    up.send(ten, "Jobs/ten.bin", true, nullptr, {});
    FAIL();
  } catch (const E& e) {
    EXPECT_EQ(e, E::server(409, "Something else is already at Jobs/ten.bin."));
  }
  // Without replace a conflict is final after one begin. With replace the begin is tried once
  // more, and only the second conflict becomes the 409.
  EXPECT_EQ(stubborn->calls(),
            (std::vector<std::string>{"begin Jobs/ten.bin", "begin Jobs/ten.bin replace",
                                      "begin Jobs/ten.bin replace"}));
}

TEST_F(TrovUploaderTest, RetriesAChunkAfterPassingFailures) {
  // Two failures and then success: chunk 0 is put three times, with a pause of one second after
  // each failure.
  trov->failNext(Op::putChunk, E::transport("dropped"), 2);
  send(ten);
  EXPECT_EQ(trov->callsStartingWith("put U1 0").size(), 3u);
  EXPECT_EQ(time.sleeps(), (std::vector<double>{1.0, 1.0}));

  // A rig of its own, since the calls and pauses of the first one would be counted in.
  test::UploaderRig rig;
  TrovUploader other = rig.uploader();
  // Three failures use up the attempts for a chunk. The error reaches the caller and no finish is
  // sent for an incomplete upload.
  rig.trov->failNext(Op::putChunk, E::server(500), 3);
  EXPECT_THROW(other.send(rig.local("a", "0123"), "a", false, nullptr, {}), E);
  EXPECT_EQ(rig.trov->callsStartingWith("put").size(), 3u);
  EXPECT_EQ(rig.trov->callsStartingWith("finish").size(), 0u);
}

TEST_F(TrovUploaderTest, ALostUploadIsBegunAfreshAtMostTwice) {
  // This error concerns the whole upload and not one chunk, so putting the chunk again would not
  // help; a second begin follows without a pause.
  trov->failNext(Op::putChunk, E::wrongChunkRoute(), 1);
  send(ten);
  EXPECT_EQ(trov->callsStartingWith("begin").size(), 2u);
  EXPECT_TRUE(time.sleeps().empty());  // not retried as a chunk

  test::UploaderRig rig;
  TrovUploader other = rig.uploader();
  // The first begin and two fresh ones make three. The third loss is no longer absorbed and
  // reaches the caller.
  rig.trov->failNext(Op::putChunk, E::uploadGone(), 3);
  try {
    other.send(rig.local("a", "0123"), "a", false, nullptr, {});
    FAIL();
  } catch (const E& e) {
    EXPECT_EQ(e, E::uploadGone());
  }
  EXPECT_EQ(rig.trov->callsStartingWith("begin").size(), 3u);
}

TEST_F(TrovUploaderTest, AFinishThatFindsTheUploadGoneBeginsAgain) {
  // Plays an upload that has landed although its finish reports it gone: the file is put in place
  // and then the error is thrown. The second begin finds the same content there, so no status is
  // ever asked.
  trov->setHook([&](const std::string& line, std::stop_token) {
    if (line == "finish U1") {
      trov->putFile("Jobs/ten.bin", FileHasher::sha256("0123456789"));
      throw E::uploadGone();
    }
  });
  send(ten);
  EXPECT_EQ(trov->callsStartingWith("begin").size(), 2u);
  EXPECT_EQ(trov->callsStartingWith("status").size(), 0u);
}

TEST_F(TrovUploaderTest, ALostFinishIsSentAgainAndThreeLostBeginAfresh) {
  // A finish without an answer is sent up to three times for one upload. One lost makes 2 finishes
  // and two lost make 3; after three lost a second begin brings the fourth finish, which gets
  // through.
  struct Case {
    int lost;
    std::size_t begins, finishes;
  };
  for (const Case c : {Case{1, 1, 2}, Case{2, 1, 3}, Case{3, 2, 4}}) {
    SCOPED_TRACE(c.lost);
    test::UploaderRig rig;
    rig.trov->loseFinishes(c.lost);
    rig.uploader().send(rig.local("ten.bin", "0123456789"), "Jobs/ten.bin", false, nullptr, {});
    EXPECT_EQ(rig.trov->callsStartingWith("begin").size(), c.begins);
    EXPECT_EQ(rig.trov->callsStartingWith("finish").size(), c.finishes);
    EXPECT_EQ(rig.trov->at("Jobs/ten.bin")->size, 10);
  }
}

TEST_F(TrovUploaderTest, LandingFailuresAndTimeOut) {
  // A failed landing without a message gets the default sentence; one that comes with a message
  // passes it on as given.
  trov->setFinalStatus(
      UploadStatus{UploadStatus::State::failed, std::nullopt, std::nullopt, std::nullopt});
  try {
    send(ten);
    FAIL();
  } catch (const E& e) {
    EXPECT_EQ(e, E::server(500, "The file did not land in the trov."));
  }
  trov->setFinalStatus(UploadStatus{UploadStatus::State::failed, std::nullopt, std::nullopt, ""});
  try {
    send(ten);
    FAIL();
  } catch (const E& e) {
    EXPECT_EQ(e, E::server(500, ""));
  }

  // This state never settles, so only the timeout can end the polling.
  trov->setFinalStatus(
      UploadStatus{UploadStatus::State::unknown, std::nullopt, std::nullopt, std::nullopt});
  up.landingTimeout = 30;
  try {
    send(ten);
    FAIL();
  } catch (const E& e) {
    EXPECT_EQ(e, E::server(504,
                           "The trov is still checking Jobs/ten.bin. It will finish on its "
                           "own; the file manager will show it when it has."));
  }
  // The pauses grow by half each time: 0.5, 0.75, 1.125, then about 1.69, 2.53 and 3.80. The next
  // would be 5.7 and is held at 5.0. The two failed sends before this one did not pause, so the
  // list starts with this send.
  const auto sleeps = time.sleeps();
  ASSERT_GE(sleeps.size(), 8u);
  EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 3),
            (std::vector<double>{0.5, 0.75, 1.125}));
  EXPECT_EQ(sleeps.back(), 5.0);

  // With no time allowed the send gives up before its first status call, though the upload has
  // been finished by then.
  up.landingTimeout = 0;
  const auto before = trov->callsStartingWith("status").size();
  EXPECT_THROW(send(ten), E);
  EXPECT_EQ(trov->callsStartingWith("status").size(), before);
}

TEST_F(TrovUploaderTest, AStopDuringAPauseIsACancellation) {
  std::stop_source stop;
  // Requested from inside the pause, so the stop is certain to arrive while the uploader is
  // waiting to retry the chunk. The caller must see Cancelled and not the transport error behind
  // the pause.
  time.onSleep([&] { stop.request_stop(); });
  trov->failNext(Op::putChunk, E::transport("dropped"));
  EXPECT_THROW(send(ten, false, stop.get_token()), Cancelled);

  std::stop_source later;
  time.onSleep([&] { later.request_stop(); });
  // The same for the other pause, the one between two status calls.
  trov->setChecksBeforeDone(5);
  EXPECT_THROW(send(ten, false, later.get_token()), Cancelled);
}

// A held send: its chunks go at once, its landing waits for the hold, and
// a hold let go first stops it, drops the upload and lands nothing.
TEST_F(TrovUploaderTest, AHeldSendLandsOnlyOnceItsHoldIsWaitedOut) {
  using Steady = std::chrono::steady_clock;
  {
    // This hold ends at the present moment, so by the time of the landing it has already run out
    // and the send goes through as usual.
    const auto hold = std::make_shared<FinishHold>(Steady::now());
    // The returned object keeps the hold tied to this file for as long as it lives, here to the
    // end of the block, so it must be stored in a variable.
    const auto holding = FinishHold::holdSendsOf(ten, hold);
    send(ten);
    EXPECT_EQ(calls(), (std::vector<std::string>{"begin Jobs/ten.bin", "put U1 0", "put U1 1",
                                                 "put U1 2", "finish U1", "status U1"}));
    EXPECT_FALSE(hold->letGo());  // waited out: too late to let go
  }
  EXPECT_FALSE(FinishHold::of(ten));

  // Let go during the second chunk: the chunks stop and the upload is dropped.
  test::UploaderRig rig;
  const auto file = rig.local("ten.bin", "0123456789");
  // An hour is far longer than the test runs, so this hold can end only by being let go.
  const auto hold = std::make_shared<FinishHold>(Steady::now() + std::chrono::hours(1));
  const auto holding = FinishHold::holdSendsOf(file, hold);
  rig.trov->setHook([&](const std::string& line, std::stop_token) {
    // The hold is let go while the second put is under way. That put is still recorded, but the
    // third chunk is not sent and a cancel takes the place of the finish.
    if (line == "put U1 1") {
      EXPECT_TRUE(hold->letGo());
    }
  });
  EXPECT_THROW(rig.uploader().send(file, "Jobs/ten.part", false, nullptr, {}), Cancelled);
  EXPECT_EQ(rig.trov->calls(),
            (std::vector<std::string>{"begin Jobs/ten.part", "put U1 0", "put U1 1", "cancel U1"}));
  EXPECT_FALSE(rig.trov->fileAt("Jobs/ten.part"));
}

TEST_F(TrovUploaderTest, AHeldSendWaitsAtItsLandingUntilLetGo) {
  const auto hold =
      std::make_shared<FinishHold>(std::chrono::steady_clock::now() + std::chrono::hours(1));
  const auto holding = FinishHold::holdSendsOf(ten, hold);
  // lastChunk is set on the sending thread and read on this one, so the mutex guards it. Waiting
  // on the flag, and not on the signal alone, also covers a signal given before the wait begins.
  std::mutex mutex;
  std::condition_variable sent;
  bool lastChunk = false;
  trov->setHook([&](const std::string& line, std::stop_token) {
    if (line != "put U1 2") return;
    std::lock_guard lock(mutex);
    lastChunk = true;
    sent.notify_all();
  });
  // Runs on its own thread because the send blocks at its landing until the hold is let go below.
  std::thread sending([&] { EXPECT_THROW(send(ten), Cancelled); });
  {
    std::unique_lock lock(mutex);
    sent.wait(lock, [&] { return lastChunk; });
  }
  // Let go only after the last chunk has been put, so what is stopped here is the wait before the
  // finish and not the sending of chunks. It returns true because the hold had not run out.
  EXPECT_TRUE(hold->letGo());
  sending.join();
  EXPECT_EQ(calls(), (std::vector<std::string>{"begin Jobs/ten.bin", "put U1 0", "put U1 1",
                                               "put U1 2", "cancel U1"}));
  EXPECT_FALSE(trov->fileAt("Jobs/ten.bin"));

  // The trov's word that it already holds the file counts only once held
  // out too; there is no upload to drop.
  trov->putFile("Jobs/ten.bin", FileHasher::sha256("0123456789"));
  // The hold is still tied to the file and has been let go already, so this send is cut as soon as
  // its begin is answered.
  const auto before = calls().size();
  EXPECT_THROW(send(ten), Cancelled);
  EXPECT_EQ(calls().size(), before + 1);  // the begin alone
}

TEST_F(TrovUploaderTest, ASendLandsOnlyOnceWhatItsHoldWaitsForFirstHasEnded) {
  using Steady = std::chrono::steady_clock;
  // The time of this hold is already over, so only the function given to after() keeps the finish
  // back.
  const auto hold = std::make_shared<FinishHold>(Steady::now());
  std::promise<void> asked;
  std::promise<void> flushed;
  const auto done = flushed.get_future().share();
  // Called on the sending thread just before the landing. It reports that through asked and then
  // blocks until flushed is set. A promise can be set only once, so a second call would throw.
  hold->after([&](std::stop_token) {
    asked.set_value();
    done.wait();
    return true;
  });
  const auto holding = FinishHold::holdSendsOf(ten, hold);
  std::thread sending([&] { send(ten); });
  // Once asked is set the sender stands still inside that function, so the last call can be
  // checked without a race.
  asked.get_future().wait();
  EXPECT_EQ(calls().back(), "put U1 2");  // every chunk, and no finish yet
  // Must come before the join, or both threads would wait for each other for ever.
  flushed.set_value();
  sending.join();
  EXPECT_EQ(calls().back(), "status U1");

  // A wait that ends unfulfilled (the host stops) cuts the send: here the
  // trov's word that it holds the file already is not taken.
  const auto cut = std::make_shared<FinishHold>(Steady::now());
  cut->after([](std::stop_token) { return false; });
  // The earlier hold is still tied to the same file; the one tied last is the one that governs
  // this send.
  const auto cutHolding = FinishHold::holdSendsOf(ten, cut);
  EXPECT_THROW(send(ten), Cancelled);
}

}  // namespace
}  // namespace trov
