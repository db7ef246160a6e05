// The engine against the local trov service over real HTTP, with faults
// the service is told to make. Retry pauses, status polls and the client's
// stall watch run on the virtual clock, which moves only while every thread
// waits; the stall rule is cut to seconds.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "EngineHarness.hpp"
#include "Platform/DateFormat.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/SmallFileSystem.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

using namespace trov;
using namespace trov::test;
using namespace std::chrono_literals;
using Engine = TransferEngine;

namespace {

constexpr std::int64_t kChunk = 64 * 1024;

// Repeatable noise: the same seed gives the same bytes on every run, so a test can compare what
// landed byte for byte. The bytes of one chunk differ from those of the next, so chunks landing in
// the wrong order would show.
std::string pattern(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  unsigned x = seed;
  for (auto& c : s) {
    // The unsigned arithmetic wraps at 32 bits by definition, so no overflow is undefined here.
    // Bits 16 to 23 are kept because the lowest bits of such a generator repeat after very few
    // steps.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The engine of the harness talking to a local trov service.
struct ServiceRig {
  // The order of these members matters. token is initialised from trov, and the client built in
  // the constructor points into h, so trov and h must come before both.
  LocalTrovService trov;
  EngineHarness h;
  std::optional<std::string> token = trov.token();
  std::shared_ptr<HTTPTrovAPI> client;
  // With chunks of 65,536 bytes, 200,000 is 3 x 65,536 + 3,392: chunks 0 to 2 are whole and chunk
  // 3 holds the last 3,392 bytes.
  const std::string bytes = pattern(200'000);  // four chunks: three whole, one short

  ServiceRig() {
    HTTPTrovAPI::Options options;
    options.session.temporaryFolder = h.dir.path();
    // The client gets plain pointers to the harness's clock and sleeper, so its waiting follows
    // the same virtual time that h.advance moves.
    options.clock = &h.clock;
    options.sleeper = &h.clientSleeper;
    options.stallTick = 50ms;
    // The token lambda reads the member each time it is called, so a test can reset the token
    // after the rig is built. It captures this, so a rig must not be copied or moved.
    client = std::make_shared<HTTPTrovAPI>(
        trov.baseURL(), [this] { return token; }, std::make_shared<LANRouter>(), "app",
        std::move(options));
    client->setStallWatch({2.0, 2.0});
    h.client = client;
  }

  Engine& start() { return h.started(); }

  // One file a.bin of 200,000 bytes, added to the job.
  void addFile(const std::string& name = "a.bin") { h.add({h.file(name, bytes)}); }

  // Takes one fault as a JSON object or several as an array. A * in the path stands for a part the
  // test can't know, such as the upload's id, and "times" says how often the fault is made.
  void fault(const std::string& json) { trov.addFault(json); }

  // How many times each chunk of the trov's uploads was put.
  std::map<std::string, int> chunkPuts() const {
    std::map<std::string, int> out;
    for (const auto& r : trov.requests()) {
      if (r.method != "PUT") continue;
      // The key is the last part of the path, so a PUT to /api/upload/<id>/1 counts under "1".
      // Puts the service refused count too, and those of different uploads of one file are added
      // together.
      out[r.path.substr(r.path.rfind('/') + 1)] += 1;
    }
    return out;
  }
};

}  // namespace

// The folder covers three shapes at once: a file of several chunks, one smaller than a chunk, and
// an empty one that sends no chunk yet must still land.
TEST(TransferEngineService, AFolderLandsEachFileCheckedByTheService) {
  ServiceRig rig;
  auto& h = rig.h;
  auto& engine = rig.start();
  engine.setDestination("Clients/Acme");
  h.dir.write("files/Shoot/a.bin", rig.bytes);
  h.dir.write("files/Shoot/sub/b.txt", "hello");
  h.dir.write("files/Shoot/empty.txt", "");
  EXPECT_EQ(h.add({h.dir / "files/Shoot"}), 3);
  ASSERT_TRUE(h.settle());

  EXPECT_EQ(h.states(), std::vector<ItemState>(3, ItemState::verified));
  EXPECT_EQ(rig.trov.fileBytes("Clients/Acme/Shoot/a.bin"), rig.bytes);
  EXPECT_EQ(rig.trov.fileBytes("Clients/Acme/Shoot/sub/b.txt"), "hello");
  EXPECT_EQ(rig.trov.fileBytes("Clients/Acme/Shoot/empty.txt"), "");
  // The files run side by side, so their lines come in no fixed order; sorting makes the
  // comparison hold on every run.
  auto sending = h.linesStartingWith("Sending");
  std::sort(sending.begin(), sending.end());
  EXPECT_EQ(sending, (std::vector<std::string>{
                         "Sending Clients/Acme/Shoot/a.bin: 200 KB, 4 of 4 chunks to send",
                         "Sending Clients/Acme/Shoot/empty.txt: 0 bytes, 0 of 0 chunks to send",
                         "Sending Clients/Acme/Shoot/sub/b.txt: 5 bytes, 1 of 1 chunks to send"}));
  auto landed = h.linesStartingWith("Landed and checked: ");
  std::sort(landed.begin(), landed.end());
  EXPECT_EQ(landed, (std::vector<std::string>{"Landed and checked: Clients/Acme/Shoot/a.bin",
                                              "Landed and checked: Clients/Acme/Shoot/empty.txt",
                                              "Landed and checked: Clients/Acme/Shoot/sub/b.txt"}));
  EXPECT_EQ(
      h.linesStartingWith("Finished"),
      (std::vector<std::string>{
          "Finished: 3 files landed and checked, 0 failed, 0 skipped, 0 waiting on a decision"}));
  EXPECT_EQ(h.eventsOf<Engine::JobFinished>(), (std::vector<Engine::JobFinished>{{3, 0, 0, 0}}));
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
}

// The fault has no "times" and is made once, so the second put of chunk 1 goes through. The pause
// costs no real time, as it runs on the virtual clock.
TEST(TransferEngineService, OneBusyAnswerIsRetriedAfterTwoSeconds) {
  ServiceRig rig;
  rig.fault(R"({"method":"PUT","path":"/api/upload/*/1","status":503})");
  rig.start();
  rig.addFile();
  ASSERT_TRUE(rig.h.settle());
  EXPECT_EQ(rig.h.item(0).state, ItemState::verified);
  EXPECT_EQ(rig.h.linesStartingWith("Chunk"),
            (std::vector<std::string>{
                "Chunk 1 of a.bin did not get through (The trov is busy.); trying again in 2 s"}));
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
}

// A chunk gets six tries. Five refusals are each followed by a pause, and the sixth fails the
// file, so six faults are exactly enough and the later retry meets none.
TEST(TransferEngineService, SixBusyAnswersFailTheFileWhichThenSendsOnlyWhatIsMissing) {
  ServiceRig rig;
  rig.fault(R"({"method":"PUT","path":"/api/upload/*/1","status":503,"times":6})");
  auto& engine = rig.start();
  rig.addFile();
  ASSERT_TRUE(rig.h.settle());
  auto& h = rig.h;
  EXPECT_EQ(h.item(0).state, ItemState::failed);
  EXPECT_EQ(h.linesStartingWith("Failed"),
            (std::vector<std::string>{"Failed: a.bin: The trov is busy."}));
  EXPECT_EQ(h.linesStartingWith("Chunk 1").size(), 5u);
  // The first pause is 2 s and the fifth 32 s, which is what doubling gives: 2, 4, 8, 16, 32.
  EXPECT_EQ(h.linesStartingWith("Chunk 1").back(),
            "Chunk 1 of a.bin did not get through (The trov is busy.); trying again in 32 s");
  // The failed file keeps the chunks that landed, and the retry depends on this list. It is sorted
  // because chunks may land in any order.
  auto kept = h.item(0).doneChunks;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::int64_t>{0, 2, 3}));
  EXPECT_EQ(h.eventsOf<Engine::ItemFailed>(),
            (std::vector<Engine::ItemFailed>{{"a.bin", "The trov is busy."}}));

  engine.retryFailed();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(h.linesStartingWith("Resuming"),
            (std::vector<std::string>{"Resuming a.bin: 200 KB, 1 of 4 chunks to send"}));
  // Chunk 1 was put seven times: six refused, then one accepted after retryFailed. A count above 1
  // for another chunk would mean the retry had sent bytes the service already held.
  EXPECT_EQ(rig.chunkPuts(), (std::map<std::string, int>{{"0", 1}, {"1", 7}, {"2", 1}, {"3", 1}}));
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
}

// 429 and 408 are treated as passing failures like 503, each with its own wording. Either chunk
// may be refused first, hence the sort.
TEST(TransferEngineService, SlowDownAndTimeOutAnswersAreRetried) {
  ServiceRig rig;
  rig.fault(R"([{"method":"PUT","path":"/api/upload/*/1","status":429},
                {"method":"PUT","path":"/api/upload/*/2","status":408}])");
  rig.start();
  rig.addFile();
  ASSERT_TRUE(rig.h.settle());
  auto lines = rig.h.linesStartingWith("Chunk");
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Chunk 1 of a.bin did not get through (Slow down.); trying again in 2 s",
                       "Chunk 2 of a.bin did not get through (The request took too long.); trying "
                       "again in 2 s"}));
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
}

// Waiting and putting the chunk again can't help once the service has dropped the upload, so the
// engine begins a new one instead of using the retry pauses.
TEST(TransferEngineService, AnUploadTheServiceForgotBeginsAgainAtOnce) {
  ServiceRig rig;
  rig.fault(R"({"method":"PUT","path":"/api/upload/*/1","action":"forget_upload"})");
  rig.start();
  rig.addFile();
  ASSERT_TRUE(rig.h.settle());
  auto& h = rig.h;
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  const auto again = h.linesStartingWith("Beginning upload");
  ASSERT_EQ(again.size(), 1u);
  // Only the start and the end of the line are compared; what stands between them is left open.
  EXPECT_TRUE(
      again[0].ends_with(" for a.bin again: The trov forgot this upload; starting it again."))
      << again[0];
  EXPECT_TRUE(h.linesStartingWith("Chunk").empty());  // no pause before beginning again
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
}

// Lost uploads have a limit of their own. Each of the three losses writes a "Beginning upload"
// line, the third included, and then the file fails with a message that names the cause.
TEST(TransferEngineService, ThreeLostUploadsFailTheFile) {
  ServiceRig rig;
  rig.fault(R"({"method":"PUT","path":"/api/upload/*/1","action":"forget_upload","times":3})");
  rig.start();
  rig.addFile();
  ASSERT_TRUE(rig.h.settle());
  auto& h = rig.h;
  EXPECT_EQ(h.item(0).state, ItemState::failed);
  EXPECT_EQ(h.linesStartingWith("Beginning upload").size(), 3u);
  EXPECT_EQ(h.linesStartingWith("Failed"),
            (std::vector<std::string>{"Failed: a.bin: The trov kept losing this upload."}));
}

TEST(TransferEngineService, ADroppedConnectionAndAStallAreRetriedAndTheFileLands) {
  ServiceRig rig;
  // A client sends once more on a fresh connection when a kept-alive one
  // ends before any answer, so the drop is made twice.
  rig.fault(
      R"([{"method":"PUT","path":"/api/upload/*/1","action":"drop","after_bytes":1000,"times":2},
                {"method":"PUT","path":"/api/upload/*/2","action":"stall_read","after_bytes":1000,"delay_ms":4000}])");
  // The stall of 4,000 ms outlasts the rig's 2-second stall watch, so the client gives up on chunk
  // 2 before the service reads on.
  rig.start();
  rig.addFile();
  ASSERT_TRUE(rig.h.settle());
  auto& h = rig.h;
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
  const auto dropped = h.linesStartingWith("Chunk 1 ");
  const auto stalled = h.linesStartingWith("Chunk 2 ");
  // The second drop may reach the engine too, as one more retry.
  ASSERT_GE(dropped.size(), 1u);
  ASSERT_LE(dropped.size(), 2u);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(dropped[0],
            "Chunk 1 of a.bin did not get through (The connection dropped.); trying again in 2 s");
  EXPECT_TRUE(stalled[0].starts_with("Chunk 2 of a.bin did not get through (The trov "))
      << stalled[0];
  EXPECT_TRUE(stalled[0].ends_with("sending it again.); trying again in 2 s")) << stalled[0];
}

// A refused token is not the file's fault: the item goes back to queued rather than failed, so it
// can go on once the device is signed in.
TEST(TransferEngineService, ASignOutMidJobPausesTheQueueAsRefusedByTheTrov) {
  ServiceRig rig;
  rig.fault(R"({"method":"PUT","path":"/api/upload/*/1","status":401})");
  auto& engine = rig.start();
  rig.addFile("a.bin");
  auto& h = rig.h;
  // Pausing does not end the running files at once, so the wait is for both: the queue paused and
  // no file active. Checking the state earlier could still find the item uploading.
  ASSERT_TRUE(h.runUntil([&] { return engine.isPaused() && engine.activeItemIDs->empty(); }));
  EXPECT_TRUE(engine.pausedByTrov());
  EXPECT_EQ(h.states(), std::vector<ItemState>(1, ItemState::queued));
  EXPECT_EQ(h.eventsOf<Engine::SignedOut>(),
            (std::vector<Engine::SignedOut>{
                {RefusedToken{.said = "This device is signed out.", .code = "TROV-4100"}}}));
  // Several chunks can be under way when the token is refused, yet the log says it just once.
  EXPECT_EQ(
      h.linesStartingWith(
           "The trov refused this computer's token; the queue is paused while that is checked")
          .size(),
      1u);
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
}

TEST(TransferEngineService, NoTokenPausesTheQueueAndSaysSo) {
  ServiceRig rig;
  // Taken away before the engine starts, so even the first call has no token.
  rig.token.reset();
  auto& engine = rig.start();
  rig.addFile();
  auto& h = rig.h;
  ASSERT_TRUE(h.runUntil([&] { return engine.isPaused() && engine.activeItemIDs->empty(); }));
  EXPECT_EQ(h.eventsOf<Engine::NoToken>().size(), 1u);
  EXPECT_EQ(h.linesStartingWith("No token to send with; the queue waits").size(), 1u);
  EXPECT_EQ(h.item(0).state, ItemState::queued);
  // The queue stops before anything goes out: the service saw no request at all, not even one
  // without a token.
  EXPECT_TRUE(rig.trov.requests().empty());
}

// The delayed answers keep the upload open long enough for the network to go while chunks are on
// their way.
TEST(TransferEngineService, LosingTheNetworkHoldsTheJobUntilItReturns) {
  ServiceRig rig;
  rig.fault(
      R"({"method":"PUT","path":"/api/upload/*/*","action":"delay","delay_ms":3000,"times":4})");
  auto& engine = rig.start();
  rig.addFile();
  auto& h = rig.h;
  ASSERT_TRUE(h.runUntil([&] { return h.anyIn(ItemState::uploading); }));
  h.network.set(PathStatus::unsatisfied);
  ASSERT_TRUE(h.runUntil([&] { return engine.activeItemIDs->empty(); }));
  EXPECT_EQ(*engine.hold, "Waiting for the network");
  // Files cut off by the network return to the queue and are not counted as failed, so the job
  // goes on by itself when the path is satisfied again, with no call to resume or retry.
  EXPECT_EQ(h.item(0).state, ItemState::queued);
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());

  h.network.set(PathStatus::satisfied);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
}

TEST(TransferEngineService, OfficeHoursHoldTheJobUntilTheyEnd) {
  ServiceRig rig;
  auto& h = rig.h;
  h.clock.setNow(dateFromLocal(2025, 3, 5, 17, 0, 0, "UTC"));  // a Wednesday
  auto& engine = rig.start();
  // The minutes count from midnight: 540 is 9:00 and 1050 is 17:30. At 17:00 the clock is inside
  // these hours, so the job must wait.
  engine.setOfficeHours(OfficeHours{.onlyOutside = true, .startMinute = 540, .endMinute = 1050});
  rig.addFile();
  h.advance(20min);
  EXPECT_EQ(*engine.hold, "Waiting until 17:30: outside office hours only");
  EXPECT_TRUE(rig.trov.requests().empty());
  // The clock stood at 17:20; this takes it to 17:30:30, just past the end.
  h.advance(10min + 30s);
  EXPECT_FALSE(engine.hold->has_value());
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
}

// Both files are called a.txt and go to the same place, so the second meets the first on the
// service. Each answer gets a rig of its own, as the first run leaves a changed copy behind.
TEST(TransferEngineService, AConflictWaitsForTheDecisionAndReplaceOrKeepDoAsAsked) {
  for (const bool replace : {true, false}) {
    ServiceRig rig;
    auto& h = rig.h;
    auto& engine = rig.start();
    h.add({h.dir.write("first/a.txt", "the trov's copy")});
    ASSERT_TRUE(h.settle());
    // Empties the engine's queue but not the service, so item(0) below is the second file while
    // the first copy is still there to conflict with.
    engine.clearAll();
    h.add({h.dir.write("second/a.txt", "a different file")});
    ASSERT_TRUE(h.runUntil([&] { return !h.eventsOf<Engine::DecisionNeeded>().empty(); }));
    EXPECT_EQ(h.item(0).state, ItemState::conflict);
    EXPECT_EQ(h.eventsOf<Engine::DecisionNeeded>(),
              (std::vector<Engine::DecisionNeeded>{{"a.txt"}}));

    engine.resolveConflict(h.item(0).id, replace);
    ASSERT_TRUE(h.settle());
    EXPECT_EQ(h.item(0).state, replace ? ItemState::verified : ItemState::skipped);
    EXPECT_EQ(rig.trov.fileBytes("a.txt"), replace ? "a different file" : "the trov's copy");
  }
}

TEST(TransferEngineService, ANewEngineAfterAKillResumesFromTheChunksTheServiceHas) {
  ServiceRig rig;
  auto& h = rig.h;
  // Longer than the 20-second stall below, so the client doesn't give up on chunk 2 and send it
  // again before the engine is killed.
  rig.client->setStallWatch({60.0, 60.0});
  // Chunk 2 stops moving part way and never lands.
  rig.fault(
      R"({"method":"PUT","path":"/api/upload/*/2","action":"stall_read","after_bytes":1000,"delay_ms":20000})");
  rig.start();
  rig.addFile();
  // Both conditions are needed. Three chunks must be recorded as done, and the put of chunk 2 must
  // have reached the service, or the count of two puts at the end would not be certain.
  ASSERT_TRUE(h.runUntil(
      [&] { return h.item(0).doneChunks.size() == 3 && rig.chunkPuts().contains("2"); }));
  h.advance(1s);     // the delayed save
  h.engine.reset();  // killed: nothing more is saved
  rig.trov.clearFaults();

  // Leaves only the new engine's events, so the JobFinished count below is its own.
  h.events.clear();
  h.make().start(true);
  EXPECT_EQ(h.linesStartingWith("Picked up"),
            (std::vector<std::string>{"Picked up the saved queue: 1 file for the trov root"}));
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(h.linesStartingWith("Resuming"),
            (std::vector<std::string>{"Resuming a.bin: 200 KB, 1 of 4 chunks to send"}));
  // Chunk 2 was put once before the kill and once after it; the three chunks that had landed were
  // not sent again.
  EXPECT_EQ(rig.chunkPuts(), (std::map<std::string, int>{{"0", 1}, {"1", 1}, {"2", 2}, {"3", 1}}));
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
  EXPECT_EQ(h.eventsOf<Engine::JobFinished>().size(), 1u);
}

TEST(TransferEngineService, FilesGrownOrShrunkBetweenAddAndSendLandWithTheirNewBytes) {
  ServiceRig rig;
  auto& h = rig.h;
  auto& engine = rig.start();
  engine.ensureJob("", "", "");
  // Paused so that both files are added at their old sizes and rewritten before anything is sent.
  engine.pause();
  h.add({h.file("grown.bin", rig.bytes.substr(0, 100'000)), h.file("shrunk.bin", rig.bytes)});
  // grown.bin goes from 100,000 bytes (2 chunks) to 260,000 (4), and shrunk.bin from 200,000 (4)
  // to 70,000 (2), so the chunk counts from the time of adding are wrong for both. Seed 2 also
  // changes the bytes grown.bin began with.
  const std::string grown = pattern(260'000, 2);
  const std::string shrunk = rig.bytes.substr(0, 70'000);
  h.file("grown.bin", grown);
  h.file("shrunk.bin", shrunk);
  engine.resume();
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::verified));
  EXPECT_EQ(rig.trov.fileBytes("grown.bin"), grown);
  EXPECT_EQ(rig.trov.fileBytes("shrunk.bin"), shrunk);
  EXPECT_TRUE(h.linesStartingWith("Chunk").empty());  // nothing had to be tried again
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
}

// The fault answers the first finish in the service's place, so the engine is told 200 while the
// file has not landed. It must find the upload still open and send the finish again, which then
// gets through.
TEST(TransferEngineService, AFinishTheServiceLostIsSentAgainAndTheFileLands) {
  ServiceRig rig;
  // Acknowledged and never done: the upload stays open, as after a restart
  // of the service that lost the finish.
  rig.fault(R"({"method":"POST","path":"/api/upload/*/finish","status":200,"body":{}})");
  rig.start();
  rig.addFile();
  ASSERT_TRUE(rig.h.settle());
  auto& h = rig.h;
  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(h.linesStartingWith("The trov lost the finish of upload ").size(), 1u);
  EXPECT_EQ(h.linesStartingWith("Landed and checked: "),
            (std::vector<std::string>{"Landed and checked: a.bin"}));
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
}

TEST(TransferEngineService, TheTrovsOwnFullDiskFailsTheFileOnceAndSaysWhy) {
  ServiceRig rig;
  // The service keeps chunks on a disk with room for one of them.
  auto disk = SmallFileSystem::mountOn(rig.trov.dataFolder() / "uploads", 96 * 1024);
  // 96 KB holds one 64 KB chunk but not two. Where such a disk can't be mounted the test is
  // skipped, not failed.
  if (!disk) GTEST_SKIP() << SmallFileSystem::whyNot();
  rig.start();
  rig.addFile();
  ASSERT_TRUE(rig.h.settle());
  auto& h = rig.h;
  EXPECT_EQ(h.item(0).state, ItemState::failed);
  EXPECT_EQ(h.linesStartingWith("Failed"),
            (std::vector<std::string>{
                "Failed: a.bin: The trov is full: there is no room for this file."}));
  // Neither retried as a passing failure nor begun again.
  EXPECT_TRUE(h.linesStartingWith("Chunk").empty());
  EXPECT_TRUE(h.linesStartingWith("Beginning upload").empty());
}

TEST(TransferEngineService, AFullDiskStopsTheQueueBeingSavedAndTheLogSaysSoOnce) {
  ServiceRig rig;
  auto& h = rig.h;
  // The engine's queue file and log live on a small disk of their own.
  auto disk = SmallFileSystem::mountOn(h.dir.path(), 1024 * 1024);
  if (!disk) GTEST_SKIP() << SmallFileSystem::whyNot();
  auto& engine = rig.start();
  engine.ensureJob("", "", "");
  // Holds the file back until the disk is full, so the saves made while it uploads are the ones
  // that fail.
  engine.pause();
  rig.addFile();
  ASSERT_FALSE(h.lines().empty());  // the log has its first page
  disk->fill();

  engine.resume();
  const std::string failed = "Could not save the queue; it is tried again at the next change";
  ASSERT_TRUE(h.runUntil([&] { return !h.linesStartingWith(failed).empty(); }));
  // The upload goes on while the queue can't be saved: chunks still land.
  ASSERT_TRUE(h.runUntil([&] { return !h.item(0).doneChunks.empty(); }));
  // Shown for as long as it lasts; a full disk passes, so nothing is held.
  ASSERT_TRUE(engine.saveProblem.get());
  EXPECT_TRUE(engine.saveProblem.get()->ends_with("No space left on device"))
      << *engine.saveProblem.get();
  EXPECT_FALSE(engine.hold.get());
  disk->release();
  ASSERT_TRUE(h.settle());
  // Writes now instead of waiting for the delayed save; once that has worked, the problem is no
  // longer shown.
  engine.flush();
  EXPECT_FALSE(engine.saveProblem.get());

  EXPECT_EQ(h.item(0).state, ItemState::verified);
  EXPECT_EQ(rig.trov.fileBytes("a.bin"), rig.bytes);
  const auto failures = h.linesStartingWith(failed);
  // Later changes try the save again while the disk is full, but the log mentions the failure one
  // time, and the recovery one time.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].ends_with("No space left on device)")) << failures[0];
  EXPECT_EQ(h.linesStartingWith("The queue is saved again").size(), 1u);
  // Read back from the disk, which shows that the changes made while saving failed were not lost.
  EXPECT_EQ(h.store.load()->items.at(0).state, ItemState::verified);
  // Every record on a line of its own, each starting with its time stamp.
  std::ifstream log(h.dir / "transfer.log");
  // Matches a line such as "5 Mar 2025, 17:00:00  Paused": day, short month, year, time, two
  // spaces, then text. A record cut short by the full disk, or joined to the next without its
  // stamp in front, would leave a line that does not match.
  const std::regex stamp(R"(\d{1,2} \w{3} \d{4}, \d\d:\d\d:\d\d  \S.*)");
  for (std::string line; std::getline(log, line);)
    EXPECT_TRUE(std::regex_match(line, stamp)) << line;
}
