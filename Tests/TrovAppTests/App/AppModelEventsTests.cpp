/*
 * Feeds engine events straight into the model's handle() and checks what the person gets to see: a
 * notification, a line in the activity list, a line in the log, or the sign-in. The activity also
 * lives in a file in the group folder that other programs can write to, so several tests compare
 * the list with that file. Where a test needs a job or a damaged queue, it has to be on disk
 * before start(), because the engine loads it then.
 */
#include <gtest/gtest.h>

#include "DropRig.hpp"
#include "Support/Fixtures.hpp"
#include "TrovCore/Model/QueueStore.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

using namespace trov;
using Finished = TransferEngine::JobFinished;

namespace {

// A rig whose engine starts with an empty job of this title and destination.
void saveJob(test::ModelRig& rig, const std::string& title, const std::string& destination) {
  // The default path depends on the installed bundle facts. Without this line the job could be
  // saved in a folder the engine does not read.
  rig.bundle.install();
  QueueStore(QueueStore::defaultPath(Folders::under(rig.home.path())))
      .save(TransferJob{.id = Uuid::random(), .title = title, .destination = destination});
}

// Joins text and kind, for example "Put 1 file in the trov (put)", so that one comparison covers
// both.
std::vector<std::string> texts(const std::vector<ActivityEntry>& activity) {
  std::vector<std::string> out;
  for (const auto& entry : activity) out.push_back(entry.text + " (" + entry.kind + ")");
  return out;
}

}  // namespace

TEST(AppModelEvents, AFinishedJobIsNotedAndToldAbout) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> job;  // title, destination
    // The order is landed, failed, skipped, undecided: {12, 1, 3, 2} is 12 landed, 1 that did not
    // land, 3 skipped and 2 waiting for a decision.
    Finished counts;
    std::vector<std::string> activity;  // newest first
    std::string title, body;
  };
  // The activity names the last part of the destination: "/Clients/Shoot 14/" gives "Shoot 14"
  // despite its trailing slash, a lone "/" stays as it is, and without a job it says "the trov".
  // Nothing landed and nothing failed means no activity line. Failures alone change the
  // notification's title; an open decision does not, as the lone slash case shows.
  const Case cases[] = {
      {"the example",
       std::pair<std::string, std::string>{"Shoot 14", "/Clients/Shoot 14"},
       {12, 1, 3, 2},
       {"1 file from Shoot 14 did not land (failed)", "Put 12 files in Shoot 14 (put)"},
       "Shoot 14: some files did not land",
       "12 files landed and checked. 1 file did not land. 2 files need a decision. 3 skipped."},
      {"only skipped",
       std::pair<std::string, std::string>{"Cards", ""},
       {0, 0, 3, 0},
       {},
       "Cards is in the trov",
       "0 files landed and checked. 3 skipped."},
      {"one landed, a trailing slash",
       std::pair<std::string, std::string>{"One", "/Clients/Shoot 14/"},
       {1, 0, 0, 0},
       {"Put 1 file in Shoot 14 (put)"},
       "One is in the trov",
       "1 file landed and checked."},
      {"a lone slash",
       std::pair<std::string, std::string>{"Root", "/"},
       {2, 0, 0, 1},
       {"Put 2 files in / (put)"},
       "Root is in the trov",
       "2 files landed and checked. 1 file need a decision."},
      {"no job",
       std::nullopt,
       {1, 0, 0, 0},
       {"Put 1 file in the trov (put)"},
       "Trov is in the trov",
       "1 file landed and checked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DropRig rig;
    if (c.job) saveJob(rig, c.job->first, c.job->second);
    auto& model = rig.start();
    // Makes sure the saved job was really loaded, since otherwise a case would silently test the
    // one without a job.
    ASSERT_EQ(model.engine().job.get().has_value(), c.job.has_value());
    model.handle(c.counts);
    EXPECT_EQ(texts(model.activity.get()), c.activity);
    // The list in memory and the shared file must agree.
    EXPECT_EQ(texts(SharedActivity::read(rig.groupFolder())), c.activity);
    ASSERT_EQ(rig.notifier.posted.size(), 1u);
    const auto& n = rig.notifier.posted[0];
    EXPECT_EQ(n.title, c.title);
    EXPECT_EQ(n.body, c.body);
    EXPECT_TRUE(n.sound);
    EXPECT_TRUE(n.userInfo.empty());
    // "finished-" has 9 characters and a UUID 36, so the id is 45 long and everything from
    // position 9 on must parse.
    ASSERT_EQ(n.id.size(), std::string("finished-").size() + 36) << n.id;
    EXPECT_TRUE(Uuid::parse(n.id.substr(9))) << n.id;
  }
}

TEST(AppModelEvents, TheOtherEvents) {
  test::DropRig rig;
  auto& model = rig.start();
  // A single failed file is not told on its own; failures are summed up when the job finishes.
  model.handle(TransferEngine::ItemFailed{"a.txt", "The connection dropped."});
  EXPECT_TRUE(rig.notifier.posted.empty());
  EXPECT_TRUE(model.activity.get().empty());

  model.handle(TransferEngine::DecisionNeeded{"clip.mov"});
  ASSERT_EQ(rig.notifier.posted.size(), 1u);
  EXPECT_EQ(rig.notifier.posted[0].title, "A different clip.mov is already in the trov");
  EXPECT_EQ(rig.notifier.posted[0].body, "Replace or skip in Trov's panel.");
  EXPECT_EQ(rig.notifier.posted[0].id.rfind("decision-", 0), 0u);
  EXPECT_TRUE(model.activity.get().empty());

  // A token came from TROV_TOKEN: only the line.
  model.showConnect.set(false);
  model.handle(TransferEngine::NoToken{});
  EXPECT_TRUE(rig.logged("Trov has no token to send with; the queue is waiting"));
  EXPECT_FALSE(model.showConnect.get());
}

// A saved queue that did not read: the person hears once where it was
// kept, in the activity and in a notification; the next start finds nothing
// to tell.
TEST(AppModelEvents, ADamagedSavedQueueIsToldOnce) {
  struct Case {
    const char* fixture;
    std::string text;
    std::string rest;  // the body after the first name's time
  };
  const Case cases[] = {
      {"garbage", "The saved queue could not be read; it was kept as queue.json.damaged-", "."},
      {"unknown-state",
       "Part of the saved queue could not be read; it was kept as queue.json.damaged-", "."},
      // Every file set aside is named.
      {"garbage-with-journal",
       "The saved queue could not be read; it was kept as queue.json.damaged-",
       " and queue.journal.damaged-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    test::DropRig rig;
    rig.bundle.install();  // the application's folder is the bundle's
    const auto folder = QueueStore::defaultPath(rig.folders).parent_path();
    std::filesystem::create_directories(folder);
    // Copies the fixture's files into the queue's folder, which must happen before start() reads
    // it.
    std::filesystem::copy(test::fixture(std::string("queue/damaged/") + c.fixture), folder);
    auto& model = rig.start();
    const auto told = rig.posted("queue-");
    ASSERT_EQ(told.size(), 1u);
    const std::string& body = told[0].body;
    EXPECT_EQ(body.rfind(c.text, 0), 0u) << body;
    // The name a file was kept under ends in a time, and that time ends in Z; the full stop closes
    // the sentence.
    ASSERT_TRUE(body.ends_with("Z.")) << body;
    // The time takes 16 characters. In the "garbage" case the full stop follows right behind them,
    // while with a journal the second file's name follows.
    EXPECT_EQ(body.substr(c.text.size() + 16, c.rest.size()), c.rest) << body;
    // The activity has the sentence and, as its place, the name it was kept as.
    const std::string title = body.substr(0, body.find(';'));
    // Skips the 4 characters of " as ", which leaves the kept names and the closing full stop. The
    // check of the place below cuts that full stop off.
    const std::string kept = body.substr(body.find(" as ") + 4);
    EXPECT_EQ(told[0].title, title);
    const auto activity = texts(model.activity.get());
    EXPECT_EQ(activity, std::vector<std::string>{title + " (failed)"});
    ASSERT_EQ(model.activity.get().size(), 1u);
    EXPECT_EQ(model.activity.get()[0].place, "Kept as " + kept.substr(0, kept.size() - 1));

    // The old model goes before a second one starts on the same folders. The damaged file has been
    // moved aside by then, so neither the activity nor the number of notifications grows.
    rig.model.reset();
    rig.start();
    EXPECT_EQ(texts(SharedActivity::read(rig.groupFolder())), activity);
    EXPECT_EQ(rig.posted("queue-").size(), 1u);
  }
}

TEST(AppModelEvents, NoTokenAnywhereAsksForTheSignIn) {
  struct Case {
    const char* name;
    std::optional<std::string> keychain;
    bool asks;
  };
  for (const auto& c : {Case{"nothing in the keychain", std::nullopt, true},
                        Case{"a token in the keychain", "secret", false}}) {
    SCOPED_TRACE(c.name);
    test::DropRig rig;
    // The rig supplies a token through this variable, which would keep the sign-in from being
    // asked for.
    rig.process.environment.erase("TROV_TOKEN");
    rig.bundle.install();  // the keychain's service is the bundle's
    if (c.keychain) Keychain(rig.secrets).write(*c.keychain);
    auto& model = rig.start();
    // Cleared after the start, so that what is checked below comes from the event alone.
    model.showConnect.set(false);
    model.handle(TransferEngine::NoToken{});
    EXPECT_EQ(model.showConnect.get(), c.asks);
    EXPECT_TRUE(rig.logged("Trov has no token to send with; the queue is waiting"));
  }
}

TEST(AppModelEvents, AnIngestJobOnlyReportsTheIngest) {
  test::DropRig rig;
  rig.bundle.install();
  TransferJob job{.id = Uuid::random(), .title = "CARD", .destination = "Cards"};
  // This field is what makes the job an ingest. With it set, even the failed file and the two open
  // decisions in the counts below add no activity line.
  job.ingest = IngestInfo{.id = 7, .drive = "CARD", .volumePath = "/media/CARD"};
  QueueStore(QueueStore::defaultPath(Folders::under(rig.home.path()))).save(job);
  auto& model = rig.start();
  model.handle(Finished{3, 1, 0, 2});
  // The ingest tells of itself; the job's own notice and activity line stay out.
  ASSERT_EQ(rig.notifier.posted.size(), 1u);
  EXPECT_EQ(rig.notifier.posted[0].id.rfind("ingest-", 0), 0u);
  EXPECT_TRUE(model.activity.get().empty());
}

TEST(AppModelEvents, AnUnbundledBuildPostsNothingButStillNotesActivity) {
  test::DropRig rig;
  // Without a bundle identifier nothing is posted, but the activity does not depend on it.
  rig.bundle.identifier.reset();
  auto& model = rig.start();
  model.handle(Finished{2, 0, 0, 0});
  EXPECT_TRUE(rig.notifier.posted.empty());
  EXPECT_EQ(texts(model.activity.get()), std::vector<std::string>{"Put 2 files in the trov (put)"});
}

TEST(AppModelEvents, ActivityIsPublishedOnlyWhenTheFileChanged) {
  test::DropRig rig;
  auto& model = rig.start();
  int published = 0;
  // Subscribing does not call back by itself, so the number counts real publishes.
  auto watch = model.activity.subscribe([&](const auto&) { ++published; });
  model.noteActivity("Opened a.txt", "open");
  EXPECT_EQ(published, 1);
  model.refreshActivity();
  EXPECT_EQ(published, 1);
  // An entry another program wrote reaches the list on the next look.
  ActivityEntry other;
  other.at = rig.clock.now();
  other.text = "Moved b.txt";
  other.kind = "move";
  // Written straight to the shared file, past the model, which learns of it at the next refresh.
  SharedActivity::append(other, rig.groupFolder());
  model.refreshActivity();
  EXPECT_EQ(published, 2);
  // The newest entry comes first, wherever it was written.
  EXPECT_EQ(texts(model.activity.get()),
            (std::vector<std::string>{"Moved b.txt (move)", "Opened a.txt (open)"}));
}

TEST(AppModelEvents, StoppedChangesAreOfferedOnlyWhileTheFinderIsOn) {
  test::DropRig rig;
  auto& model = rig.start();
  // The start may have made offers of its own, so the checks build on this copy.
  const auto before = rig.finder->retries;
  model.handOver().offerToSendStoppedChanges(true);
  rig.queue.runUntilIdle();
  auto expected = before;
  expected.push_back(true);
  EXPECT_EQ(rig.finder->retries, expected);
  model.changeSettings([](AppSettings& s) { s.finderOn = false; });
  model.handOver().offerToSendStoppedChanges(false);
  // Run here too, so that an offer still under way would reach the finder and fail the check.
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.finder->retries, expected);
}
