/*
 * Follows a drop from its offer to its answer. offerDrop() filters the paths and either shows the
 * drop as pendingDrop or holds it behind the one on screen; confirmDrop() hands the files to the
 * engine and cancelDrop() leaves them where they are, after which the next drop can appear.
 * Counting files, adding entries to the job and making folders finish later on the rig's queue, so
 * tests run the queue before they look at those results.
 */
#include <gtest/gtest.h>

#include "DropRig.hpp"
#include "Support/Eventually.hpp"
#include "Support/ThreadsAtRest.hpp"

using namespace trov;
namespace fs = std::filesystem;

TEST(AppModelDrops, OffersWhatStillExistsAndShowsOneDropAtATime) {
  test::DropRig rig;
  auto& model = rig.start();
  const auto a = rig.home.write("in/a.txt", "aa");
  const auto b = rig.home.write("in/b.txt", "bb");
  const auto c = rig.home.write("in/c.txt", "cc");
  const fs::path gone = rig.home / "in/gone.txt";

  // With no path left that exists, there is no drop and the settings window stays closed.
  model.drops().offerDrop({gone}, DropSource::menu(), std::nullopt);
  EXPECT_FALSE(model.pendingDrop.get());
  EXPECT_EQ(rig.windows.settingsOpened, 0);

  // The missing path is filtered out before the title is made, so three paths give "2 items".
  model.drops().offerDrop({a, gone, b}, DropSource::menu(), std::nullopt);
  ASSERT_TRUE(model.pendingDrop.get());
  const PendingDrop first = *model.pendingDrop.get();
  EXPECT_EQ(first.urls, (std::vector<fs::path>{a, b}));
  EXPECT_EQ(first.suggestedTitle, "2 items");
  EXPECT_EQ(rig.windows.settingsOpened, 1);
  // These two wait behind the first, in the order they were offered.
  model.drops().offerDrop({c}, DropSource::dock(), std::nullopt);
  model.drops().offerDrop({a}, DropSource::services(), std::nullopt, {.wantsShare = true});
  EXPECT_EQ(model.pendingDrop.get()->id, first.id);

  // Answers for another drop change nothing.
  model.drops().confirmDrop(Uuid::random(), "Somewhere", "", {});
  model.drops().cancelDrop(Uuid::random(), false);
  EXPECT_EQ(model.pendingDrop.get()->id, first.id);

  model.drops().cancelDrop(first.id, false);
  ASSERT_TRUE(model.pendingDrop.get());
  EXPECT_EQ(model.pendingDrop.get()->urls, std::vector<fs::path>{c});
  // Without an id the answer applies to whatever drop is on screen.
  model.drops().cancelDrop(std::nullopt, false);
  ASSERT_TRUE(model.pendingDrop.get());
  EXPECT_TRUE(model.pendingDrop.get()->wantsShare);
  model.drops().cancelDrop(std::nullopt, false);
  EXPECT_FALSE(model.pendingDrop.get());
  EXPECT_EQ(rig.windows.settingsOpened, 3);

  // The asking is logged when a drop is offered, not when it is shown, so all three "Asked" lines
  // come before the first answer. The two answers with foreign ids leave a single "Refused" line
  // between them.
  const std::vector<std::string> expected = {
      "Asked where to put 2 items added from the app",
      "Asked where to put 1 item dropped on Trov's icon",
      "Asked where to put 1 item added from the file manager's menu",
      "Refused an answer for a drop that is not the one on screen",
      "Left 2 items where they were added from the app",
      "Left 1 item where it was dropped on Trov's icon",
      "Left 1 item where it was added from the file manager's menu",
  };
  auto lines = rig.logLines();
  // Other log lines are removed so that the rest can be compared as one exact sequence.
  std::erase_if(lines, [](const std::string& line) {
    return line.rfind("Asked", 0) != 0 && line.rfind("Left", 0) != 0 &&
           line.rfind("Refused", 0) != 0;
  });
  EXPECT_EQ(lines, expected);
}

TEST(AppModelDrops, TheNextDropComesOnlyOnceTheEngineHasTheConfirmedOne) {
  test::DropRig rig;
  auto& model = rig.start();
  const auto a = rig.home.write("in/a.txt", "aa");
  const auto b = rig.home.write("in/b.txt", "bb");
  model.drops().offerDrop({a}, DropSource::menu(), std::nullopt);
  model.drops().offerDrop({b}, DropSource::menu(), std::nullopt);

  // Records what the job held at the very moment the next drop appeared. Looking after the wait
  // would not show whether the entries had come first.
  std::vector<std::string> entriesWhenShown;
  std::optional<Uuid> last;
  auto shown = model.pendingDrop.subscribe([&](const std::optional<PendingDrop>& drop) {
    // Its count publishes the drop again.
    if (!drop || drop->id == last) return;
    last = drop->id;
    for (const auto& entry : model.engine().job.get()->entries)
      entriesWhenShown.push_back(entry.localPath);
  });
  model.drops().confirmDrop(model.pendingDrop.get()->id, "Clients/One", "", {});
  // Confirming clears the screen at once; the second drop follows only when the queue has run and
  // the engine holds the first file.
  EXPECT_FALSE(model.pendingDrop.get());
  ASSERT_TRUE(rig.queue.runUntil([&] { return model.pendingDrop.get().has_value(); }));
  EXPECT_EQ(model.pendingDrop.get()->urls, std::vector<fs::path>{b});
  EXPECT_EQ(entriesWhenShown, std::vector<std::string>{a.string()});
}

TEST(AppModelDrops, AConfirmationSetsTheJobAndKeepsTheWishes) {
  test::DropRig rig;
  auto& model = rig.start();
  const auto a = rig.home.write("in/a.txt", "aa");
  const auto b = rig.home.write("in/b.txt", "bb");
  const auto c = rig.home.write("in/c.txt", "cc");

  model.drops().offerDrop({a}, DropSource::menu(), std::nullopt);
  // Tags that are blank are dropped, while " raw " keeps its own spaces. That is why the log line
  // expected below has two spaces after "tagged".
  model.drops().confirmDrop(model.pendingDrop.get()->id, "", "", {" ", "", " raw "},
                            {.alwaysStartHere = true});
  // The trov root is stored as an empty string, which differs from having no default at all.
  EXPECT_EQ(model.settings().defaultDestination, "");
  EXPECT_EQ(rig.storedSettings().defaultDestination, "");
  EXPECT_TRUE(rig.logged("This computer will start at the trov root next time"));
  EXPECT_TRUE(rig.logged("Putting 1 item in the trov root, tagged  raw ")) << rig.log();
  ASSERT_TRUE(rig.queue.runUntil([&] { return model.engine().job.get()->entries.size() == 1; }));
  EXPECT_EQ(model.engine().job.get()->title, "a.txt");  // the engine's, from the first entry

  model.drops().offerDrop({b}, DropSource::menu(), std::nullopt);
  model.drops().confirmDrop(model.pendingDrop.get()->id, "Clients/Two", "Shoot 14",
                            {"raw", "day 1"});
  EXPECT_TRUE(rig.logged("Putting 1 item in Clients/Two, tagged raw, day 1"));
  // A title given by the person is on the job right after confirming, without running the queue.
  EXPECT_EQ(model.engine().job.get()->title, "Shoot 14");
  EXPECT_EQ(model.engine().job.get()->destination, "Clients/Two");
  model.drops().offerDrop({c}, DropSource::menu(), std::nullopt);
  // An empty title leaves the one the job already has.
  model.drops().confirmDrop(model.pendingDrop.get()->id, "Clients/Two", "", {});
  EXPECT_EQ(model.engine().job.get()->title, "Shoot 14");
  EXPECT_TRUE(rig.logged("Putting 1 item in Clients/Two"));
  // The later confirmations did not ask to start there always, so Clients/Two never replaced the
  // root as the default.
  EXPECT_EQ(model.settings().defaultDestination, "");
}

TEST(AppModelDrops, ACountIsKeptOnlyByItsOwnDrop) {
  test::DropRig rig;
  auto& model = rig.start();
  rig.home.write("A/1.txt", "1");
  rig.home.write("A/2.txt", "22");
  rig.home.write("A/3.txt", "333");
  const auto b = rig.home.write("B.txt", "bbbb");
  // Collects each published count with the id of its drop, so a count credited to the wrong drop
  // would show up here.
  std::vector<std::pair<Uuid, std::int64_t>> counts;
  auto counted = model.pendingDrop.subscribe([&](const std::optional<PendingDrop>& drop) {
    if (drop && drop->fileCount) counts.emplace_back(drop->id, *drop->fileCount);
  });

  // The first drop is left before its count comes back; the count then
  // arrives while the next drop is on screen.
  model.drops().offerDrop({rig.home / "A"}, DropSource::menu(), std::nullopt, {.settling = true});
  EXPECT_EQ(model.pendingDrop.get()->summary(), "Counting, the disk is still settling");
  model.drops().cancelDrop(std::nullopt, false);
  // Lets the background count of folder A finish first. Nothing runs the queue before the next
  // offer, so that result is delivered once the second drop is on screen.
  ASSERT_TRUE(test::eventually([] { return test::otherThreadsAreBlocked(); }));
  model.drops().offerDrop({b, rig.home / "gone"}, DropSource::menu(), std::nullopt,
                          {.settling = true});
  const Uuid next = model.pendingDrop.get()->id;
  ASSERT_TRUE(rig.queue.runUntil([&] { return model.pendingDrop.get()->fileCount.has_value(); }));

  // Folder A would have given 3 files and 1 + 2 + 3 = 6 bytes. What is kept is B.txt alone, 1 file
  // of 4 bytes, as the missing path was filtered out.
  EXPECT_EQ(counts, (std::vector<std::pair<Uuid, std::int64_t>>{{next, 1}}));
  EXPECT_EQ(model.pendingDrop.get()->totalBytes, 4);
  // The arrival of the count also ends the settling, and the summary changes from waiting to the
  // numbers.
  EXPECT_FALSE(model.pendingDrop.get()->settling);
  EXPECT_EQ(model.pendingDrop.get()->summary(), "1 file · 4 bytes");
}

TEST(AppModelDrops, TheAnswerForADiskIsRememberedWhenItHasAUUID) {
  test::DropRig rig;
  std::optional<std::string> uuid = "0A1B-2C3D";
  // Captures the variable by reference, so resetting it later turns the disk into one without a
  // UUID.
  rig.volumeUUIDOf = [&](const fs::path&) { return uuid; };
  auto& model = rig.start();
  const auto file = rig.home.write("CARD/DCIM/a.jpg", "a");
  const auto card = DropSource::volume("CARD", true);

  model.drops().offerDrop({file}, card, std::nullopt, {.settling = true});
  // The second argument asks to remember the answer; for a cancelled drop the disk's UUID is then
  // stored with "never".
  model.drops().cancelDrop(model.pendingDrop.get()->id, true);
  EXPECT_EQ(
      model.settings().rememberedVolumes,
      (std::map<std::string, VolumeRules::Answer>{{"0A1B-2C3D", VolumeRules::Answer::never}}));
  EXPECT_TRUE(rig.logged("This disk will not be offered again"));
  EXPECT_TRUE(rig.logged("Left 1 item where it was from the card \"CARD\""));

  // A remembered "never" does not block a direct call to offerDrop(). Confirming replaces the
  // entry with "ask".
  model.drops().offerDrop({file}, card, std::nullopt, {.settling = true});
  model.drops().confirmDrop(model.pendingDrop.get()->id, "Cards", "", {});
  EXPECT_EQ(rig.storedSettings().rememberedVolumes,
            (std::map<std::string, VolumeRules::Answer>{{"0A1B-2C3D", VolumeRules::Answer::ask}}));

  uuid.reset();
  // The confirmed drop must reach the engine first, or the next one would stay waiting and the
  // cancel below would have nothing to answer.
  rig.queue.runUntilIdle();
  model.drops().offerDrop({file}, DropSource::volume("OTHER", false), std::nullopt);
  model.drops().cancelDrop(std::nullopt, true);
  // Without a UUID there is no key to remember the answer under, so the map still has just the
  // first disk.
  EXPECT_EQ(model.settings().rememberedVolumes->size(), 1u);
}

TEST(AppModelDrops, ChoosingFilesOffersThemFromTheMenu) {
  test::DropRig rig;
  auto& model = rig.start();
  const auto a = rig.home.write("in/a.txt", "aa");
  const auto folder = rig.home / "in";

  model.drops().chooseFiles();
  ASSERT_EQ(rig.fileChooser.asked.size(), 1u);
  EXPECT_EQ(rig.fileChooser.asked[0],
            (FileChoice{"Add", "Choose the files or folders to put in the trov."}));
  // An empty answer, as when the person backs out of the chooser, offers nothing.
  rig.fileChooser.answer({});
  EXPECT_FALSE(model.pendingDrop.get());

  model.drops().chooseFiles();
  // The folder already contains the file, yet both are kept in the order chosen.
  rig.fileChooser.answer({folder, a});
  ASSERT_TRUE(model.pendingDrop.get());
  EXPECT_EQ(model.pendingDrop.get()->urls, (std::vector<fs::path>{folder, a}));
  EXPECT_EQ(model.pendingDrop.get()->source, DropSource::menu());
}

TEST(AppModelDrops, MakesAFolderOrPassesTheFailureOn) {
  test::DropRig rig;
  // Returns the path with a leading slash, so the checks can tell the server's path, which is
  // handed on, from the one asked for.
  rig.api->onCreateFolder = [](const std::string& path) -> std::string {
    if (path == "Jobs/Taken") throw TrovAPIError::nameTaken();
    return "/" + path;
  };
  auto& model = rig.start();
  std::vector<std::pair<std::optional<std::string>, bool>> answers;
  const auto keep = [&](std::optional<std::string> path, std::exception_ptr error) {
    answers.emplace_back(path, error != nullptr);
  };
  model.drops().createFolder("Jobs/New", keep);
  ASSERT_TRUE(rig.queue.runUntil([&] { return answers.size() == 1; }));
  model.drops().createFolder("Jobs/Taken", keep);
  ASSERT_TRUE(rig.queue.runUntil([&] { return answers.size() == 2; }));
  // A success carries a path and no error, a failure an error and no path.
  EXPECT_EQ(answers, (std::vector<std::pair<std::optional<std::string>, bool>>{
                         {"/Jobs/New", false}, {std::nullopt, true}}));
  auto lines = rig.logLines();
  // The refused folder must not leave a "Made the folder" line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("Made the folder", 0) == 0; }),
            1);
  EXPECT_TRUE(rig.logged("Made the folder /Jobs/New in the trov"));
}
