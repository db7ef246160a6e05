/*
 * Runs the commands a person gives the queue against a fake service: set the job's details, add,
 * remove, clear and resolve conflicts. Each test builds its own EngineHarness, takes the engine
 * from started(), gives commands, and then either reads the result straight away or uses runUntil
 * or settle to let background uploads reach the wanted state. Results are read from the job, the
 * log lines and the calls the fake service recorded. Many log lines are compared whole and in
 * order, so new wording or a moved line breaks these tests.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "EngineHarness.hpp"

using namespace trov;
using namespace trov::test;
using namespace std::chrono_literals;
using Engine = TransferEngine;

TEST(TransferEngineCommands, SettersMakeAJobExceptTheTitle) {
  EngineHarness h;
  auto& engine = h.started();
  // A title alone makes no job; the first setDestination below is what creates one.
  engine.setTitle("Nothing");
  EXPECT_FALSE(engine.job.get());
  // Slashes at the ends are dropped and a run of them becomes one, so "/Clients//Acme/" is kept as
  // "Clients/Acme".
  engine.setDestination("/Clients//Acme/");
  EXPECT_EQ(h.job().destination, "Clients/Acme");
  EXPECT_FALSE(h.job().pausedByTrov);
  engine.setDestination("a//b/");
  EXPECT_EQ(h.job().destination, "a/b");
  // "/" is reduced to the empty destination, the trov root. The "" after it is then no change, so
  // the two calls write one line between them.
  engine.setDestination("/");
  engine.setDestination("");
  EXPECT_EQ(h.linesStartingWith("Destination"),
            (std::vector<std::string>{"Destination set to Clients/Acme", "Destination set to a/b",
                                      "Destination set to the trov root"}));
  engine.ensureJob("Other", "x", "y");  // a job exists: nothing changes
  EXPECT_EQ(h.job().title, "");
  engine.setClientName("Acme & Co");
  EXPECT_EQ(h.job().clientName, "Acme & Co");
}

TEST(TransferEngineCommands, AddWalksEachPathIntoAnEntryAndQueuedItems) {
  EngineHarness h;
  auto& engine = h.started();
  engine.ensureJob("", "", "");
  // With the queue paused the files stay queued, so the states and the exact list of lines below
  // don't depend on how fast uploads run.
  engine.pause();
  h.dir.write("files/Shoot/a.jpg", "aa");
  h.dir.write("files/Shoot/sub/b.jpg", "bbb");
  const auto notes = h.file("notes.txt", std::string(2000, 'n'));
  std::filesystem::create_directories(h.dir / "files/Empty");
  ::mkfifo((h.dir / "files/pipe").c_str(), 0600);
  const auto shoot = h.dir / "files/Shoot";

  // Five paths give three entries: the second Shoot is a duplicate and the pipe is neither file
  // nor folder. Each refusal writes its own line and the paths after it are still added.
  EXPECT_EQ(h.add({shoot, shoot, h.dir / "files/pipe", notes, h.dir / "files/Empty"}), 3);
  const auto& job = h.job();
  EXPECT_EQ(job.title, "Shoot");  // named after the first thing added
  ASSERT_EQ(job.entries.size(), 3u);
  EXPECT_EQ(job.entries[0].localPath, shoot.string());
  EXPECT_TRUE(job.entries[0].isFolder);
  EXPECT_EQ(job.entries[0].fileCount, 2);
  EXPECT_EQ(job.entries[0].totalBytes, 5);
  // Shoot gives two items, notes.txt one and the empty folder none, so three entries hold 2 + 1 +
  // 0 = 3 items.
  ASSERT_EQ(job.items.size(), 3u);
  // The relative path starts with the added folder's own name, not with the folder that holds it.
  EXPECT_EQ(job.items[0].relativePath, "Shoot/a.jpg");
  EXPECT_EQ(job.items[1].relativePath, "Shoot/sub/b.jpg");
  EXPECT_EQ(job.items[1].localPath, (shoot / "sub/b.jpg").string());
  EXPECT_EQ(job.items[1].entryID, job.entries[0].id);
  EXPECT_EQ(job.items[2].relativePath, "notes.txt");
  EXPECT_EQ(job.items[2].state, ItemState::queued);
  EXPECT_EQ(h.lines(),
            (std::vector<std::string>{
                "Paused",
                "Added Shoot: 2 files, 5 bytes",
                "Already in the queue: " + shoot.string(),
                "Could not add " + (h.dir / "files/pipe").string() + ": " +
                    (h.dir / "files/pipe").string() + " is not a file or folder that can be sent.",
                "Added notes.txt: 1 file, 2 KB",
                "Added Empty: 0 files, 0 bytes",
            }));
  // The lookup finds every added item.
  for (const auto& i : job.items) EXPECT_EQ(engine.item(i.id), i);

  // Adding to a job that has a title keeps it; an empty list adds nothing.
  EXPECT_EQ(h.add({h.file("more.txt", "m")}), 1);
  EXPECT_EQ(h.job().title, "Shoot");
  EXPECT_EQ(h.add({}), 0);

  // The empty folder's entry counts as finished and goes with clearFinished.
  engine.clearFinished();
  EXPECT_EQ(h.linesStartingWith("Removed"),
            (std::vector<std::string>{"Removed Empty from the queue"}));
  // Four entries less Empty leaves three: Shoot, notes.txt and more.txt still have queued files.
  EXPECT_EQ(h.job().entries.size(), 3u);
}

TEST(TransferEngineCommands, RemoveCancelsUnfinishedUploadsAtTheServiceAndForgetsTheItems) {
  EngineHarness h;
  h.holdCalls("put U1");
  auto& engine = h.started();
  h.add({h.file("slow.bin", "abcd")});
  // Wait until slow.bin owns U1 before adding quick.bin, or the held id could go to the wrong
  // file.
  ASSERT_TRUE(h.runUntil([&] { return !h.api->callsStartingWith("put U1").empty(); }));
  h.add({h.file("quick.bin", "abcd")});
  ASSERT_TRUE(h.runUntil([&] { return h.item(1).state == ItemState::verified; }));
  // Take the ids now, since removing an entry shifts the positions in the job.
  const Uuid slowEntry = h.job().entries[0].id;
  const Uuid slowItem = h.item(0).id;
  const Uuid quickEntry = h.job().entries[1].id;

  engine.remove(quickEntry);  // verified: nothing to cancel
  engine.remove(slowEntry);   // uploading: its upload is dropped
  engine.remove(slowEntry);   // gone already: no line
  // The cancel reaches the service in the background, so wait for the call and for the run to end
  // before counting.
  ASSERT_TRUE(h.runUntil([&] {
    return !h.api->callsStartingWith("cancel").empty() && engine.activeItemIDs->empty();
  }));
  EXPECT_EQ(h.api->callsStartingWith("cancel"), (std::vector<std::string>{"cancel U1"}));
  EXPECT_EQ(h.linesStartingWith("Removed"),
            (std::vector<std::string>{"Removed quick.bin from the queue",
                                      "Removed slow.bin from the queue"}));
  EXPECT_TRUE(h.job().items.empty());
  // The lookup by id must forget the item together with the job's list.
  EXPECT_FALSE(engine.item(slowItem));
  EXPECT_TRUE(h.linesStartingWith("Failed").empty());
}

TEST(TransferEngineCommands, ClearAllDropsTheJobAndCancelsItsUploads) {
  EngineHarness h;
  h.holdCalls("put");
  auto& engine = h.started();
  h.add({h.file("a.bin", "abcd")});
  ASSERT_TRUE(h.runUntil([&] { return h.anyIn(ItemState::uploading); }));
  engine.clearAll();
  EXPECT_FALSE(engine.job.get());
  EXPECT_FALSE(std::filesystem::exists(h.dir / "queue.json"));
  ASSERT_TRUE(h.runUntil([&] {
    return !h.api->callsStartingWith("cancel").empty() && engine.activeItemIDs->empty();
  }));
  EXPECT_EQ(h.api->callsStartingWith("cancel"), (std::vector<std::string>{"cancel U1"}));
  // The run that was stopped writes nothing after this line.
  EXPECT_EQ(h.lines().back(), "Cleared the queue");
}

TEST(TransferEngineCommands, ResolveAllConflictsOfOneEntry) {
  EngineHarness h;
  h.api->conflictAt("A/x");
  h.api->conflictAt("A/y");
  h.api->conflictAt("B/z");
  auto& engine = h.started();
  h.dir.write("files/A/x", "1");
  h.dir.write("files/A/y", "2");
  h.dir.write("files/B/z", "3");
  h.add({h.dir / "files/A", h.dir / "files/B"});
  ASSERT_TRUE(h.runUntil([&] { return h.eventsOf<Engine::DecisionNeeded>().size() == 3; }));
  // False keeps the trov's copy, and the entry id limits the choice to A's two files. The later
  // call with nullopt covers every entry but changes just the file still in conflict, so A's files
  // stay skipped.
  engine.resolveAllConflicts(h.job().entries[0].id, false);
  EXPECT_EQ(h.states(),
            (std::vector<ItemState>{ItemState::skipped, ItemState::skipped, ItemState::conflict}));
  engine.resolveAllConflicts(std::nullopt, true);
  ASSERT_TRUE(h.settle());
  EXPECT_EQ(h.states(),
            (std::vector<ItemState>{ItemState::skipped, ItemState::skipped, ItemState::verified}));
}
