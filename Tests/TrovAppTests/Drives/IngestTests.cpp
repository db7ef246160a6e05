/*
 * Exercises the life of an ingest, from start to the report sent to the service, on a model whose
 * API, queue, notifier, inhibitor and windows come from a ModelRig. A job enters either through
 * startIngest or by being saved as the queue before the model starts. Its end is then fed in by
 * hand, and the tests look at the outcome shown, the notification, the log, the stay-awake hold
 * and the recorded finish calls. Answers from the service arrive through the rig's queue, so a
 * test has to run that queue before checking them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "Platform/Files.hpp"
#include "TrovApp/Views/IngestDoneModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovCore/Model/QueueStore.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

namespace trov::test {
namespace {

// Makes the missing parent folders first, so a test can name a nested path in one call.
void put(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  writeFileAtomically(file, bytes);
}

// Builds a queue item whose local path need not exist, which is enough for tests that send
// nothing. Its entryID is left unset until ingestJob fills it in.
TransferItem item(const std::string& name, ItemState state, bool already = false,
                  std::optional<std::string> error = std::nullopt) {
  TransferItem i;
  i.id = Uuid::random();
  i.localPath = "/media/CARD/" + name;
  i.relativePath = name;
  i.size = 10;
  i.state = state;
  i.alreadyThere = already;
  i.error = std::move(error);
  return i;
}

// Builds a job as it would be found in a saved queue. Its ingest id is 7, while one begun through
// startIngest gets 42 from the fixture's begin callback, so the id in a log line tells which way
// the job came.
TransferJob ingestJob(std::vector<TransferItem> items, bool keepAwake = false) {
  TransferJob job{.id = Uuid::random(), .title = "CARD", .destination = "Jobs/A"};
  TransferEntry entry;
  entry.id = Uuid::random();
  entry.localPath = "/media/CARD";
  entry.name = "CARD";
  entry.isFolder = true;
  entry.fileCount = static_cast<std::int64_t>(items.size());
  // Ties the items to the single folder entry. This and the file count above must come before the
  // items are moved into the job, which leaves the vector without them.
  for (auto& i : items) i.entryID = entry.id;
  job.entries = {entry};
  job.items = std::move(items);
  job.ingest = IngestInfo{.id = 7,
                          .drive = "CARD",
                          .volumePath = "/media/CARD",
                          .volumeUUID = "0A1B",
                          .keepAwake = keepAwake,
                          .leftOut = {"MISC"}};
  return job;
}

// What one finish call was given, kept so that a test can look at it after the call has returned.
struct Finished {
  std::int64_t id = 0;
  std::vector<IngestFile> skipped, notSent;
  std::vector<std::string> leftOut;
};

// SetUp installs the callbacks but does not start the model, because a test may first have to save
// a job or choose a failure.
class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.api->onIngestBegin = [this](const std::string& drive, const std::string& destination,
                                    std::int64_t files, std::int64_t bytes, bool) {
      std::lock_guard hold(lock);
      begins.push_back(drive + " " + destination + " " + std::to_string(files) + " " +
                       std::to_string(bytes));
      // The call is recorded before it fails, so begins also holds refused ones; an empty begins
      // means the service was not asked at all.
      if (beginFails) throw TrovAPIError::server(500, "Broken.");
      return IngestStart{.id = 42, .fits = true};
    };
    rig.api->onIngestFinish = [this](std::int64_t id, const std::vector<IngestFile>& skipped,
                                     const std::vector<std::string>& leftOut,
                                     const std::vector<IngestFile>& notSent) {
      std::lock_guard hold(lock);
      // The values follow the order of Finished's members, not of the callback's parameters:
      // notSent comes before leftOut. A call that goes on to fail is counted too.
      finishes.push_back({id, skipped, notSent, leftOut});
      if (finishFails) throw TrovAPIError::server(500, "Down.");
    };
  }

  // Starts an ingest of `files` files in a folder of the home; answers the
  // error it ended with.
  std::exception_ptr start(AppModel& model, std::optional<std::string> uuid, bool keepAwake) {
    const auto card = rig.home.path() / "CARD";
    std::filesystem::create_directories(card / "DCIM");
    // One file of four bytes, matching the counts 1 and 4 passed to startIngest, which the begin
    // log line repeats.
    put(card / "DCIM" / "a.jpg", "abcd");
    bool ended = false;
    std::exception_ptr error;
    model.ingest().startIngest(
        IngestDraft{.id = Uuid::random(), .volume = card, .name = "CARD", .uuid = uuid},
        {card / "DCIM"}, {"MISC"}, "", 1, 4, {.keepAwake = keepAwake}, [&](std::exception_ptr e) {
          error = e;
          ended = true;
        });
    // The callback writes to this function's locals by reference, so it has to run before the
    // function returns. A null error means the ingest started.
    rig.queue.runUntil([&] { return ended; });
    return error;
  }

  // The model, started with `job` saved as the queue.
  AppModel& startWith(const TransferJob& job) {
    rig.bundle.install();  // the folder is named after the build
    // The job must be on disk before the rig starts the model, which takes its queue from there.
    QueueStore(QueueStore::defaultPath(Folders::under(rig.home.path())), rig.clock).save(job);
    return rig.start();
  }

  // Takes the same lock under which the finish callback appends.
  std::size_t finishCount() {
    std::lock_guard hold(lock);
    return finishes.size();
  }

  ModelRig rig;
  std::mutex lock;
  std::vector<std::string> begins;
  std::vector<Finished> finishes;
  // Set one before the call that is to fail; the matching callback then throws a server error.
  bool beginFails = false, finishFails = false;
};

TEST_F(IngestTest, StartsInOrderAndRemembersWhereTheDriveWent) {
  AppModel& model = rig.start();
  EXPECT_EQ(start(model, "0A1B", true), nullptr);

  const auto& job = model.engine().job.get();
  ASSERT_TRUE(job && job->ingest);
  // The id comes from the begin callback's answer, not from the draft.
  EXPECT_EQ(job->ingest->id, 42);
  EXPECT_EQ(job->ingest->drive, "CARD");
  EXPECT_EQ(job->ingest->leftOut, std::vector<std::string>{"MISC"});
  EXPECT_FALSE(job->ingest->reported);
  EXPECT_EQ(job->title, "CARD");
  // The destination is remembered under the drive's UUID.
  EXPECT_EQ(model.settings().ingestPlaces->at("0A1B"), "");
  EXPECT_EQ(*rig.inhibitor->held, 1);
  EXPECT_EQ(rig.inhibitor->reasons, std::vector<std::string>{"Trov is putting CARD in the trov"});

  const auto lines = rig.logLines();
  const auto awake =
      std::find(lines.begin(), lines.end(), "Keeping this computer awake until CARD is in");
  const auto begun =
      std::find(lines.begin(), lines.end(), "Ingest 42: CARD into the trov, 1 files, 4 bytes");
  ASSERT_NE(awake, lines.end());
  ASSERT_NE(begun, lines.end());
  // Both iterators point into the same copy of the log, so comparing them compares line order: the
  // hold is logged before the begin.
  EXPECT_LT(awake, begun);
}

TEST_F(IngestTest, ABusyJobRefusesTheStart) {
  // An undecided conflict is enough to keep a job busy.
  AppModel& model = startWith(ingestJob({item("a", ItemState::conflict)}));
  EXPECT_TRUE(model.ingest().ingestBusy());
  const auto busy = start(model, "0A1B", true);
  ASSERT_NE(busy, nullptr);
  EXPECT_THROW(std::rethrow_exception(busy), IngestError);
  // The refusal comes before the service is asked, so nothing was begun there.
  EXPECT_TRUE(begins.empty());
}

TEST_F(IngestTest, ARefusedBeginLeavesNoJobPlaceHoldOrLine) {
  // Finished and failed items are not busy: the job is cleared first.
  AppModel& model =
      startWith(ingestJob({item("a", ItemState::verified), item("b", ItemState::failed)}));
  EXPECT_FALSE(model.ingest().ingestBusy());
  beginFails = true;
  const auto refused = start(model, "0A1B", true);
  ASSERT_NE(refused, nullptr);
  EXPECT_THROW(std::rethrow_exception(refused), TrovAPIError);
  // The finished job was cleared to make room, and the refused begin put nothing in its place.
  EXPECT_FALSE(model.engine().job.get());
  EXPECT_FALSE(model.settings().ingestPlaces);
  // The start asked to stay awake, yet a refused begin must not leave a hold behind.
  EXPECT_EQ(*rig.inhibitor->held, 0);
  for (const auto& line : rig.logLines())
    EXPECT_EQ(line.find("Ingest "), std::string::npos) << line;
}

TEST_F(IngestTest, ConflictsAreNotInAndTheEndIsReportedOnce) {
  AppModel& model =
      startWith(ingestJob({item("a", ItemState::verified, true), item("b", ItemState::verified),
                           item("c", ItemState::conflict), item("d", ItemState::failed)}));
  // The event counted the failed file only.
  model.ingest().ingestFinished(2, 1);

  const auto outcome = model.ingestOutcome.get();
  ASSERT_TRUE(outcome);
  // The conflict c is added to the failed d, giving 2. Of the two files that are in, a was already
  // there and b was checked.
  EXPECT_EQ(outcome->failed, 2);
  EXPECT_EQ(outcome->checked, 1);
  EXPECT_EQ(outcome->already, 1);
  EXPECT_EQ(outcome->volume, "/media/CARD");
  // With files missing, the report waits for the person's choice.
  EXPECT_FALSE(model.engine().job.get()->ingest->reported);
  ASSERT_EQ(rig.notifier.posted.size(), 1u);
  EXPECT_EQ(rig.notifier.posted[0].title, "2 files from CARD did not go in");
  EXPECT_EQ(rig.notifier.posted[0].id.rfind("ingest-", 0), 0u);
  EXPECT_GE(rig.windows.settingsOpened, 1);

  model.ingest().finishWithoutThem();
  // finishWithoutThem has already sent the report, so this second request must add none.
  model.ingest().reportIngest();
  rig.queue.runUntil([&] { return model.ingestOutcome.get()->told.has_value(); });
  ASSERT_EQ(finishCount(), 1u);
  const Finished& f = finishes[0];
  EXPECT_EQ(f.id, 7);
  EXPECT_EQ(f.leftOut, std::vector<std::string>{"MISC"});
  ASSERT_EQ(f.skipped.size(), 1u);
  EXPECT_EQ(f.skipped[0].source, "a");
  // The path on the service is the job's destination joined with the item's relative path.
  EXPECT_EQ(f.skipped[0].path, "Jobs/A/a");
  // Holds c and then d, in the order of the job's items.
  ASSERT_EQ(f.notSent.size(), 2u);
  EXPECT_EQ(f.notSent[0].why, "a different file with this name is already there");
  EXPECT_EQ(f.notSent[1].why, "");

  // The finished-without outcome keeps its count of files left out.
  EXPECT_TRUE(model.ingestOutcome.get()->finishedWithout);
  EXPECT_EQ(model.ingestOutcome.get()->failed, 2);
  EXPECT_EQ(model.ingestOutcome.get()->told, true);
  const auto lines = rig.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Ingest 7: told the trov everything has gone up"),
            lines.end());
  const auto activity = SharedActivity::read(SharedStore::folder());
  ASSERT_FALSE(activity.empty());
  // The activity counts the files that went in, a and b, not the four of the job.
  EXPECT_EQ(activity[0].text, "Ingested CARD: 2 files");
}

TEST_F(IngestTest, ACleanEndIsReportedBeforeItShowsAndLetsGoOfTheHold) {
  // The report will fail, which shows that a clean end does not depend on the service's answer.
  finishFails = true;
  AppModel& model = startWith(
      ingestJob({item("a", ItemState::verified, true), item("b", ItemState::verified)}, true));
  EXPECT_EQ(*rig.inhibitor->held, 0) << "an idle job takes no hold at start";
  model.ingest().stayAwake("CARD");
  model.ingest().stayAwake("CARD");
  // The second stayAwake finds the hold already taken and asks for no other.
  EXPECT_EQ(rig.inhibitor->reasons.size(), 1u);

  std::optional<bool> reportedWhenShown;
  // Reads the flag at the moment the outcome appears, since a look afterwards could not tell which
  // came first. The check on o passes over the outcome being cleared.
  auto watch = model.ingestOutcome.subscribe([&](const std::optional<IngestOutcome>& o) {
    if (o) reportedWhenShown = model.engine().job.get()->ingest->reported;
  });
  model.ingest().ingestFinished(2, 0);
  // An unset optional does not equal true, so this also proves that the outcome was shown.
  EXPECT_EQ(reportedWhenShown, true);
  EXPECT_EQ(*rig.inhibitor->held, 0);
  EXPECT_EQ(model.ingestOutcome.get()->checked, 1);
  ASSERT_EQ(rig.notifier.posted.size(), 1u);
  EXPECT_EQ(rig.notifier.posted[0].title, "CARD is safely in the trov");
  EXPECT_EQ(rig.notifier.posted[0].body, "All 2 files landed and every one was checked.");

  rig.queue.runUntil([&] {
    const auto lines = rig.logLines();
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l == "Ingest 7: could not tell the trov it is done: Down.";
    });
  });
  // The job stays marked as reported even though the report failed, so asking again sends nothing
  // and the count below remains 1.
  model.ingest().reportIngest();
  model.ingest().closeIngest();
  EXPECT_FALSE(model.ingestOutcome.get());
  EXPECT_FALSE(model.engine().job.get()) << "the idle ingest job goes with the sheet";
  EXPECT_EQ(finishCount(), 1u);
}

TEST_F(IngestTest, TheHoldGoesWithAJobClearedUnreported) {
  AppModel& model = startWith(ingestJob({item("a", ItemState::conflict)}, true));
  EXPECT_EQ(*rig.inhibitor->held, 1) << "a busy ingest takes the hold again at start";
  model.ingest().closeIngest();
  EXPECT_TRUE(model.engine().job.get()) << "a busy job stays";
  // Clearing a job directly on the engine bypasses the ingest calls; the hold is let go once the
  // queue has run, hence the wait before the check.
  model.engine().clearAll();
  rig.queue.runUntilIdle();
  EXPECT_EQ(*rig.inhibitor->held, 0);

  // Refused: no hold and no line.
  rig.inhibitor->refuse = true;
  model.ingest().stayAwake("CARD");
  EXPECT_FALSE(model.ingest().awake());
  const auto lines = rig.logLines();
  // The one line is from the hold taken at start; the refused attempt adds none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Keeping this computer awake until CARD is in"),
            1);
}

TEST_F(IngestTest, AnOfferReplacesTheDraftAndAnOrdinaryJobIsNoIngest) {
  TransferJob plain = ingestJob({item("a", ItemState::verified)});
  // Without its ingest details the same job is an ordinary upload.
  plain.ingest.reset();
  AppModel& model = startWith(plain);
  model.ingest().offerIngest(rig.home.path() / "CARD");
  const auto first = model.pendingIngest.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "CARD");
  model.ingest().offerIngest(rig.home.path() / "CARD");
  // first is a copy, so its id can still be compared after the second offer has replaced the
  // draft.
  EXPECT_NE(model.pendingIngest.get()->id, first->id);
  EXPECT_EQ(rig.windows.settingsOpened, 2);

  // The end of an ordinary job must give neither an ingest outcome nor a notification.
  model.ingest().ingestFinished(1, 0);
  EXPECT_FALSE(model.ingestOutcome.get());
  EXPECT_TRUE(rig.notifier.posted.empty());
}

// An ingest whose only problem is a file in conflict: every way out of the
// result sheet ends in one report to the service and lets go of the hold.
enum class WayOut { tryAgainThenSkip, skip, replace, finishWithout };

class IngestConflictTest : public IngestTest {
 protected:
  // Sets up one verified and one conflicting file, shows the result, leaves it by the given way
  // and checks the common end. A failed ASSERT returns from this function alone, so the tests do
  // nothing after calling it.
  void leaveBy(WayOut way) {
    const auto card = rig.home.path() / "CARD";
    // Real files, so that replacing has a b.jpg to send.
    put(card / "a.jpg", "aaaa");
    put(card / "b.jpg", "bbbb");
    TransferJob job =
        ingestJob({item("a.jpg", ItemState::verified), item("b.jpg", ItemState::conflict)}, true);
    // ingestJob puts its paths under /media/CARD; the volume, the entry and the items must all be
    // moved to the temporary folder together.
    job.ingest->volumePath = card.string();
    job.ingest->volumeUUID.reset();  // a folder standing for the card has none
    job.entries[0].localPath = card.string();
    for (auto& i : job.items) i.localPath = (card / i.relativePath).string();
    // The place b.jpg would go: destination Jobs/A plus its relative path.
    rig.api->conflictAt("Jobs/A/b.jpg");
    rig.network.set(PathStatus::satisfied);
    AppModel& model = startWith(job);
    ASSERT_EQ(*rig.inhibitor->held, 1);
    // Ids survive saving and loading, so the local job's id still names the item in the model.
    const Uuid conflicting = job.items[1].id;

    model.handle(TransferEngine::JobFinished{.verified = 1, .conflicts = 1});
    const auto shown = model.ingestOutcome.get();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->failed, 1);
    switch (way) {
      case WayOut::tryAgainThenSkip:
        IngestDoneModel::act(ingestDonePorts(model), *shown, IngestDoneModel::Action::tryAgain);
        EXPECT_FALSE(model.ingestOutcome.get());
        EXPECT_FALSE(model.engine().job.get()->ingest->reported) << "the conflict waits";
        // The flag says whether to replace: false skips the file, true sends it over the one
        // already there.
        model.ingest().decide(conflicting, false);
        break;
      case WayOut::skip:
        model.ingest().decide(conflicting, false);
        break;
      case WayOut::replace:
        model.ingest().decide(conflicting, true);
        break;
      case WayOut::finishWithout:
        IngestDoneModel::act(ingestDonePorts(model), *shown,
                             IngestDoneModel::Action::finishWithout);
        model.ingest().decide(conflicting, false);  // a decision after the report adds none
        break;
    }
    ASSERT_TRUE(rig.queue.runUntil([&] {
      const auto lines = rig.logLines();
      return std::count(lines.begin(), lines.end(),
                        "Ingest 7: told the trov everything has gone up") > 0;
    })) <<
        [&] {
          // Put together when the assertion fails, to show how far the ingest got.
          std::string all;
          for (const auto& line : rig.logLines()) all += line + "\n";
          return all;
        }();
    // Runs what is still waiting, so that a second report would show in the count below.
    rig.queue.runUntilIdle();
    EXPECT_EQ(finishCount(), 1u);
    EXPECT_TRUE(model.engine().job.get()->ingest->reported);
    EXPECT_EQ(*rig.inhibitor->held, 0);
    ASSERT_TRUE(model.ingestOutcome.get());
    // Skipping or replacing settles the conflict and brings the count from 1 to 0; finishing
    // without the file keeps it at 1 and names it in the report.
    EXPECT_EQ(model.ingestOutcome.get()->failed, way == WayOut::finishWithout ? 1 : 0);
    EXPECT_EQ(finishes[0].notSent.size(), way == WayOut::finishWithout ? 1u : 0u);
    if (way == WayOut::replace) {
      EXPECT_EQ(model.engine().job.get()->items[1].state, ItemState::verified);
    }
  }
};

TEST_F(IngestConflictTest, TryAgainThenSkipOnThePanel) {
  leaveBy(WayOut::tryAgainThenSkip);
}
TEST_F(IngestConflictTest, SkipOnThePanel) {
  leaveBy(WayOut::skip);
}
TEST_F(IngestConflictTest, ReplaceOnThePanel) {
  leaveBy(WayOut::replace);
}
TEST_F(IngestConflictTest, FinishWithoutThem) {
  leaveBy(WayOut::finishWithout);
}

}  // namespace
}  // namespace trov::test
