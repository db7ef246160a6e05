/*
 * Checks the reasons that hold the queue back without pausing it: a lost network, a named hold
 * such as sleep, office hours, and an ingest drive that was unplugged. A hold stops running
 * uploads and puts their files back to queued instead of failing them, and the queue carries on by
 * itself once the last hold is gone. The harness supplies the clock, the network state and the
 * volume UUIDs, so tests change these directly, and the drive is a folder that is renamed away and
 * back. Log lines are counted to show that a hold seen repeatedly is announced once.
 */
#include <gtest/gtest.h>

#include "EngineHarness.hpp"
#include "Platform/DateFormat.hpp"

using namespace trov;
using namespace trov::test;
using namespace std::chrono_literals;
using Engine = TransferEngine;

TEST(TransferEngineHolds, LosingTheNetworkHoldsFilesQueuedUntilItReturns) {
  EngineHarness h;
  h.holdCalls("put");
  auto& engine = h.started();
  h.add({h.file("a.bin", "abcdefghij"), h.file("b.bin", "abcd")});
  // Both files are stuck in a send at this point, so the hold has to interrupt work that is under
  // way.
  ASSERT_TRUE(h.runUntil([&] { return h.api->callsStartingWith("put").size() >= 2; }));

  h.network.set(PathStatus::unsatisfied);
  // The same status a second time must not write a second line.
  h.network.set(PathStatus::unsatisfied);
  ASSERT_TRUE(
      h.runUntil([&] { return engine.hold->has_value() && engine.activeItemIDs->empty(); }));
  EXPECT_EQ(*engine.hold, "Waiting for the network");
  EXPECT_EQ(h.linesStartingWith("Waiting for the network").size(), 1u);
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::queued));
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
  // A held queue doesn't count as running, although nobody paused it.
  EXPECT_FALSE(engine.isRunning());
  // Passing time alone must not restart the files while the network is still away.
  h.advance(10s);
  EXPECT_TRUE(engine.activeItemIDs->empty());

  // Let the blocked sends go before the network returns, or the restarted uploads would block
  // again.
  h.release();
  h.network.set(PathStatus::requiresConnection);  // anything but unsatisfied lets go
  ASSERT_TRUE(h.settle());
  EXPECT_FALSE(engine.hold->has_value());
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::verified));
  // One event for the whole job: stopping for the hold was not reported as a finish.
  EXPECT_EQ(h.eventsOf<Engine::JobFinished>().size(), 1u);
}

TEST(TransferEngineHolds, TheFirstHoldInRankIsShownAndTheLastToGoRestartsTheQueue) {
  EngineHarness h;
  auto& engine = h.started();
  h.network.set(PathStatus::unsatisfied);
  // The network change arrives through the queue. Drain it first so that its line is written
  // before the sleep line.
  h.queue.runUntilIdle();
  engine.setHold("sleep", "The computer is asleep; picking up on wake");
  engine.setHold("sleep", "Asleep");  // a new message, no new line
  // The sleep hold is shown although the network hold came first: rank decides, not order of
  // arrival.
  EXPECT_EQ(*engine.hold, "Asleep");
  EXPECT_EQ(h.lines(), (std::vector<std::string>{"Waiting for the network",
                                                 "The computer is asleep; picking up on wake"}));
  h.add({h.file("a.bin", "abcd")});
  // This uncovers the network hold, which is still set, so the file added above must stay queued.
  engine.clearHold("sleep");
  EXPECT_EQ(*engine.hold, "Waiting for the network");
  h.advance(2s);
  EXPECT_EQ(h.item(0).state, ItemState::queued);
  engine.clearHold("schedule");  // not there: nothing happens
  h.network.set(PathStatus::satisfied);
  h.queue.runUntilIdle();
  EXPECT_FALSE(engine.hold->has_value());
  ASSERT_TRUE(h.settle());
}

TEST(TransferEngineHolds, OfficeHoursHoldOnAVirtualClockAndLetGoAtTheirEnd) {
  EngineHarness h;
  h.clock.setNow(dateFromLocal(2025, 3, 5, 10, 0, 0, "UTC"));  // a Wednesday
  auto& engine = h.started();
  // The minutes count from midnight: 540 is 09:00 and 1050 is 17:30. Ten o'clock on a Wednesday is
  // inside those hours, so the hold lasts until 17:30.
  engine.setOfficeHours(OfficeHours{.onlyOutside = true, .startMinute = 540, .endMinute = 1050});
  EXPECT_EQ(*engine.hold, "Waiting until 17:30: outside office hours only");
  h.add({h.file("a.bin", "abcd")});
  h.advance(3600s);
  EXPECT_EQ(h.item(0).state, ItemState::queued);

  // A later end replaces the message without a second line.
  engine.setOfficeHours(OfficeHours{.onlyOutside = true, .startMinute = 540, .endMinute = 1080});
  EXPECT_EQ(*engine.hold, "Waiting until 18:00: outside office hours only");
  EXPECT_EQ(h.linesStartingWith("Waiting until").size(), 1u);

  // The check every 30 s lets the queue go within 30 s of 18:00.
  h.advance(dateFromLocal(2025, 3, 5, 17, 59, 50, "UTC") - h.clock.now());
  EXPECT_TRUE(engine.hold->has_value());
  // Forty seconds on from 17:59:50 is 18:00:30. That leaves a full 30 s after the end, so a check
  // falls into it wherever the 30 s beat happens to be.
  h.advance(40s);
  EXPECT_FALSE(engine.hold->has_value());
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.item(0).state, ItemState::verified);
}

TEST(TransferEngineHolds, NoScheduleHoldAtWeekendsOrWithoutTheChoice) {
  // At 10:00 either case would hold if one thing differed: the first has the choice on but is a
  // Saturday, the second is a Wednesday with the choice off.
  for (const bool onlyOutside : {true, false}) {
    EngineHarness h;
    h.clock.setNow(
        dateFromLocal(2025, 3, onlyOutside ? 8 : 5, 10, 0, 0, "UTC"));  // Saturday, Wednesday
    auto& engine = h.started();
    engine.setOfficeHours(
        OfficeHours{.onlyOutside = onlyOutside, .startMinute = 540, .endMinute = 1050});
    EXPECT_FALSE(engine.hold->has_value());
  }
}

// ---- the drive of an ingest ----------------------------------------------------------

namespace {

// A card folder with two files, and an engine told that an ingest from it is under way. It keeps a
// reference to the harness, which must outlive it. unplug moves the whole folder off its mount
// path and plugBack returns it, so they have to be called in turn.
struct IngestSetup {
  EngineHarness& h;
  std::filesystem::path card;
  IngestSetup(EngineHarness& harness, std::optional<std::string> uuid) : h(harness) {
    card = h.dir / "media/CARD";
    h.dir.write("media/CARD/DCIM/a.jpg", "abcdefghij");
    h.dir.write("media/CARD/DCIM/b.jpg", "abcd");
    // The harness's map and the ingest record get the same UUID, so the card matches until a test
    // changes the map.
    if (uuid) h.volumeUUIDs[card.string()] = *uuid;
    // This starts the engine too, which is why the tests below use h.engine and don't call
    // started() again.
    h.started().setIngest(IngestInfo{.id = 77,
                                     .drive = "CARD",
                                     .volumePath = card.string(),
                                     .volumeUUID = uuid,
                                     .startedAt = h.clock.now()});
  }
  void unplug() const { std::filesystem::rename(card, h.dir / "away"); }
  void plugBack() const { std::filesystem::rename(h.dir / "away", card); }
};

}  // namespace

TEST(TransferEngineIngest, AnUnpluggedDriveHoldsTheJobUntilItIsBack) {
  EngineHarness h;
  IngestSetup ingest(h, std::nullopt);
  h.holdCalls("put");
  auto& engine = h.engine;
  h.add({ingest.card / "DCIM"});
  ASSERT_TRUE(h.runUntil([&] { return h.api->callsStartingWith("put").size() >= 2; }));
  // The begin names the ingest and the file's place on the drive.
  EXPECT_EQ(h.api->callsStartingWith("begin DCIM/a.jpg"),
            (std::vector<std::string>{"begin DCIM/a.jpg ingest 77 DCIM/a.jpg"}));

  ingest.unplug();
  engine->watchIngestDrive();
  // A second look while the drive is still away must not repeat the line.
  engine->watchIngestDrive();
  EXPECT_EQ(*engine->hold, "Plug CARD back in to carry on. Nothing is lost.");
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::queued));
  ASSERT_TRUE(h.runUntil([&] { return engine->activeItemIDs->empty(); }));
  EXPECT_EQ(h.linesStartingWith("Plug CARD").size(), 1u);
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
  // The upload id survives the hold, so the file can go on with the upload it had begun.
  EXPECT_TRUE(h.item(0).uploadID);

  h.release();
  ingest.plugBack();
  engine->driveMayBeBack();
  EXPECT_EQ(h.linesStartingWith("CARD is back"),
            (std::vector<std::string>{"CARD is back; carrying on"}));
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::verified));
}

TEST(TransferEngineIngest, ADifferentCardAtTheSameMountPathKeepsTheHold) {
  EngineHarness h;
  IngestSetup ingest(h, "1234-ABCD");
  h.engine->pause();
  h.add({ingest.card / "DCIM"});
  ingest.unplug();
  h.engine->watchIngestDrive();
  ASSERT_TRUE(h.engine->hold->has_value());

  // Another card of the same name is mounted where the drive was.
  h.dir.write("media/CARD/other.jpg", "x");
  // The path exists again but the UUID differs from the ingest's, so neither check may let go.
  h.volumeUUIDs[ingest.card.string()] = "9999-0000";
  h.engine->driveMayBeBack();
  h.engine->watchIngestDrive();
  EXPECT_TRUE(h.engine->hold->has_value());
  EXPECT_TRUE(h.linesStartingWith("CARD is back").empty());

  // The other card's folder has to go first, because a rename can't replace a folder that has
  // something in it.
  std::filesystem::remove_all(ingest.card);
  ingest.plugBack();
  h.volumeUUIDs[ingest.card.string()] = "1234-ABCD";
  // The watch lifts the hold as well; driveMayBeBack isn't needed for it.
  h.engine->watchIngestDrive();
  EXPECT_FALSE(h.engine->hold->has_value());
}

TEST(TransferEngineIngest, NoHoldWhenNothingIsLeftToSendOrTheIngestWasReported) {
  EngineHarness h;
  IngestSetup ingest(h, std::nullopt);
  h.add({ingest.card / "DCIM"});
  ASSERT_TRUE(h.settle());
  ingest.unplug();
  // Both files are verified, so the missing drive no longer matters to the job.
  h.engine->watchIngestDrive();
  EXPECT_FALSE(h.engine->hold->has_value());

  ingest.plugBack();
  h.engine->retryFailed();
  h.engine->pause();
  h.add({h.file("more.jpg", "m")});
  // This time a file is still waiting, but the ingest is reported before the drive goes, and the
  // watch then raises no hold.
  h.engine->ingestReported();
  ingest.unplug();
  h.engine->watchIngestDrive();
  EXPECT_FALSE(h.engine->hold->has_value());
}

TEST(TransferEngineIngest, ADriveMissingWhenAFileStartsHoldsAndAClearedQueueLetsGo) {
  EngineHarness h;
  IngestSetup ingest(h, std::nullopt);
  h.engine->pause();
  h.add({ingest.card / "DCIM"});
  ingest.unplug();
  h.engine->resume();
  // No test code calls watchIngestDrive here: starting a file whose drive is missing raises the
  // hold. Two files are waiting, yet one line is written.
  ASSERT_TRUE(
      h.runUntil([&] { return h.engine->hold->has_value() && h.engine->activeItemIDs->empty(); }));
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::queued));
  EXPECT_EQ(h.linesStartingWith("Plug CARD").size(), 1u);

  h.engine->clearAll();
  // The card is still away, but with the queue cleared there is nothing to wait for. The hold goes
  // without claiming that the card is back.
  h.engine->driveMayBeBack();
  EXPECT_FALSE(h.engine->hold->has_value());
  EXPECT_TRUE(h.linesStartingWith("CARD is back").empty());
}

TEST(TransferEngineIngest, AFailureWhileTheDriveIsAwayHoldsInsteadOfFailing) {
  EngineHarness h;
  IngestSetup ingest(h, std::nullopt);
  h.api->setHook([&](const std::string& call, std::stop_token) {
    if (call.rfind("put", 0) != 0) return;
    // Two files may send at once and the second rename then finds nothing to move. The error code
    // keeps that from throwing in place of the 404.
    std::error_code ec;
    std::filesystem::rename(ingest.card, h.dir / "away", ec);
    throw TrovAPIError::server(404);
  });
  h.add({ingest.card / "DCIM"});
  ASSERT_TRUE(
      h.runUntil([&] { return h.engine->hold->has_value() && h.engine->activeItemIDs->empty(); }));
  EXPECT_EQ(h.states(), std::vector<ItemState>(2, ItemState::queued));
  // The missing drive outweighs the service's answer, so the 404 isn't recorded on the item.
  EXPECT_FALSE(h.item(0).error);
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
}
