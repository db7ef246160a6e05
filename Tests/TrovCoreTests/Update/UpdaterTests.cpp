/*
 * Drives an Updater from its first check to the swap on quitting, with a hand-moved clock and
 * queue, a test feed server and a temporary folder in place of the real ones. UpdaterRig owns
 * those parts and hands the updater pointers to them and callbacks that record what it asked for,
 * so each test builds a rig, publishes or stages builds, makes an updater and then advances the
 * queue. Results are read from four places: the updater's state, the server's request counts, the
 * "Updates: " lines of the log and the files in the update folder. Two tests go further and depend
 * on leftovers of an earlier swap: one really runs the swap script, the other writes its failure
 * note by hand. Settings that make() copies, such as the pid and the network limits, have to be
 * set before it is called.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/Files.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Spawn.hpp"
#include "Platform/ZipArchive.hpp"
#include "Support/SmallFileSystem.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "TrovCore/Update/Updater.hpp"
#include "TrovCore/Update/Updates.hpp"
#include "UpdateFixtures.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used both to set the server's answer and to count requests, so the two always speak of the same
// path.
const std::string kFeedPath = "/downloads/latest.json";

// The members are built in this order and depend on it: the queue and the log take the clock, and
// the log and both folders take their paths from temp. The updater gets raw pointers and callbacks
// that capture this rig, so a test declares the rig first and the updater after it; the updater is
// then destroyed before what it points to.
struct UpdaterRig {
  test::TempDir temp;
  ManualClock clock;
  ManualMainQueue queue{clock};
  test::FeedServer server;
  std::unique_ptr<HttpSession> session = test::FeedServer::session();
  TransferLog log{temp / "transfer.log", TransferLog::standardMaxBytes, clock, "UTC"};
  // Sits in a directory of its own, away from the update folder, so that the full-disk test can
  // mount a small file system over "opt" without squeezing the staged build as well.
  fs::path bundle = temp / "opt/Trov.app";
  fs::path folder = temp / "Update";
  // This flag and spawnFails are read inside the callbacks each time they run, so changing them
  // still takes effect after make().
  bool automatic = true;
  bool spawnFails = false;
  UpdateFetch::NetworkLimits network{};
  pid_t pid = 4242;  // the running Trov, as the swap script is told
  int terminations = 0;
  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> spawned;

  // The installed app has the same version as make() reports by default. A test that wants the two
  // to differ rewrites the Info.plist or passes another version.
  UpdaterRig() { test::makeBundle(bundle, {.version = "3.2", .sign = false}); }

  // The version is what the running program claims to be and is independent of the one in the
  // bundle on disk. With updateNow the tests see a check without moving the clock; without it the
  // first one waits 120 seconds.
  std::unique_ptr<Updater> make(UpdateRole role, bool updateNow = false,
                                std::string version = "3.2") {
    Updater::Environment env;
    env.queue = &queue;
    env.session = session.get();
    env.log = &log;
    env.feedURL = server.url(kFeedPath);
    env.runningVersion = std::move(version);
    env.bundle = bundle;
    env.folder = folder;
    env.role = std::move(role);
    env.keyring = test::SigningKeys::shared().keyring;
    env.updateNow = updateNow;
    env.autoAllowed = [this] { return automatic; };
    env.terminate = [this] { ++terminations; };
    env.openURL = [this](const std::string& url) { opened.push_back(url); };
    env.spawn = [this](const fs::path& program, const std::vector<std::string>& args) {
      // Throws before anything is recorded, so a start that failed leaves spawned empty.
      if (spawnFails) throw std::runtime_error("no processes left");
      // Program and arguments go into one list, program first, which is the shape runSwap() takes
      // apart again.
      std::vector<std::string> call{program.string()};
      call.insert(call.end(), args.begin(), args.end());
      spawned.push_back(call);
    };
    env.pid = pid;
    env.network = network;
    return std::make_unique<Updater>(std::move(env));
  }

  // Publishes a signed build of `version` and a feed that announces it.
  void publish(const char* version, bool goodHash = true) {
    // The version is part of the zip's name and of the build folder's, so a test can publish 3.3
    // and later 3.4 from the same temporary folder.
    const fs::path zip = temp / ("Trov-" + std::string(version) + ".zip");
    ZipArchive::pack(test::makeBundle(temp / ("build-" + std::string(version)) / "Trov.app",
                                      {.version = version}),
                     zip);
    // Size and hash are taken from the very bytes that are served, so an honest feed matches its
    // download exactly.
    const std::string archive = *readFile(zip);
    server.answer("/Trov.zip", {.body = archive});
    // With goodHash off the feed carries 64 letters "a": the right length for a SHA-256 in hex, so
    // the feed still reads well and the mismatch shows up only against the download.
    server.answer(kFeedPath,
                  {.body = test::feedJSON(
                       version, server.url("/Trov.zip"), static_cast<std::int64_t>(archive.size()),
                       goodHash ? FileHasher::sha256(archive) : std::string(64, 'a'))});
  }

  // Runs the swap script the updater last started, as the system would once
  // Trov has gone; its exit status.
  int runSwap() {
    // Needs at least one recorded spawn, since back() on an empty list is undefined. Here the
    // script really runs, and it probes the pid it was given, so the rig's pid must be that of a
    // process that has ended.
    const auto& call = spawned.back();
    return test::waitFor(spawnDetached(call.front(), {call.begin() + 1, call.end()}));
  }

  // A build already staged in the update folder by an earlier run.
  void stageEarlier(const char* version, bool sign = true) {
    // Tests that go through start() keep the signature, as start() checks what it adopts; those
    // that call only swapOnTheWayOut() turn it off.
    test::makeBundle(folder / "Trov.app", {.version = version, .sign = sign});
  }

  // The texts of the log's "Updates: " lines, without their time stamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // A log that was never written reads as empty text, so the result is an empty list and not a
    // failure.
    const std::string text = readFile(log.path()).value_or("");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const std::string line = text.substr(start, end - start);
      // Two spaces part the time stamp from the message. Skipping just those two keeps the
      // "Updates: " prefix, so "<stamp>  Updates: x" becomes "Updates: x".
      if (const auto at = line.find("  Updates: "); at != std::string::npos) {
        out.push_back(line.substr(at + 2));
      }
      // A last line without a newline ends the loop here. Going on would compute npos + 1, which
      // wraps to 0 and would read the log from the top for ever.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }

  // S is one of the updater's state types, and just the type is compared; tests that care about
  // the values inside look at the state afterwards.
  template <class S>
  bool waitUntil(const Updater& updater) {
    return queue.runUntil([&] { return std::holds_alternative<S>(*updater.state()); });
  }
};

TEST(UpdaterTests, TheFirstCheckComesAfter120SecondsThenEverySixHours) {
  UpdaterRig rig;
  rig.publish("3.2");
  auto updater = rig.make(UpdateRole::updates());
  updater->start();
  // One second short of the first check; the next advance brings the total to exactly 120 seconds.
  rig.queue.advance(119s);
  EXPECT_EQ(rig.server.requests(kFeedPath), 0);
  rig.queue.advance(1s);
  // The check has begun when advance() returns but its answer has not been handled yet, which is
  // why Checking can still be seen here.
  EXPECT_EQ(*updater->state(), Updater::State{Updater::Checking{}});
  ASSERT_TRUE(rig.waitUntil<Updater::UpToDate>(*updater));
  EXPECT_EQ(rig.server.requests(kFeedPath), 1);
  EXPECT_EQ(Updater::label(*updater->state()), "Up to date");

  // The six hours count from the start and not from the first check: 120 + 21,480 = 21,600
  // seconds. The third check then falls a full 21,600 seconds later.
  rig.queue.advance(21'600s - 120s);
  ASSERT_TRUE(rig.waitUntil<Updater::UpToDate>(*updater));
  EXPECT_EQ(rig.server.requests(kFeedPath), 2);
  rig.queue.advance(21'600s);
  ASSERT_TRUE(rig.waitUntil<Updater::UpToDate>(*updater));
  EXPECT_EQ(rig.server.requests(kFeedPath), 3);
  EXPECT_TRUE(rig.lines().empty());  // checks nobody asked for say nothing when nothing is newer
}

TEST(UpdaterTests, UpdateNowChecksAtOnceAndSaysWhenNothingIsNewer) {
  UpdaterRig rig;
  rig.publish("3.2");
  auto updater = rig.make(UpdateRole::updates(), true);
  updater->start();
  ASSERT_TRUE(rig.waitUntil<Updater::UpToDate>(*updater));
  // The same outcome as a timed check, but this one was asked for, so it leaves a line in the log.
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Updates: 3.2 is the newest there is"});
}

TEST(UpdaterTests, ANewerBuildIsFetchedStagedAndSwappedInAtTheRestart) {
  UpdaterRig rig;
  rig.publish("3.3");
  auto updater = rig.make(UpdateRole::updates(), true);
  updater->start();
  ASSERT_TRUE(rig.waitUntil<Updater::Ready>(*updater));
  EXPECT_EQ(Updater::label(*updater->state()), "Restart to finish");
  EXPECT_EQ(rig.lines(),
            (std::vector<std::string>{
                "Updates: Trov 3.3 is published (this is 3.2)",
                "Updates: Trov 3.3 is checked and staged; it goes in at the next quit"}));
  // The download and the unpacking folder are gone by the time the state is Ready; the staged app
  // alone remains.
  EXPECT_EQ(test::namesIn(rig.folder), std::vector<std::string>{"Trov.app"});

  // A check while ready does not even fetch the feed.
  updater->check(true);
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.server.requests(kFeedPath), 1);

  // Pressing while Ready asks for the restart. The rig merely counts the request to terminate, so
  // the test itself then makes the call that belongs to the way out.
  updater->pressed();
  EXPECT_EQ(rig.terminations, 1);
  updater->swapOnTheWayOut(false);
  const fs::path script = rig.folder / "swap.sh";
  ASSERT_EQ(rig.spawned, (std::vector<std::vector<std::string>>{{"/bin/sh", script.string()}}));
  const std::string text = readFile(script).value_or("");
  EXPECT_NE(text.find("INSTALLED=" + UpdateSwap::quote(rig.bundle.string())), std::string::npos);
  // The quote mark before -0 closes the shell-quoted path of kill. The number is the rig's pid,
  // the process whose end the script watches for.
  EXPECT_NE(text.find("/bin/kill' -0 4242 "), std::string::npos);
  EXPECT_NE(text.find("then exec "), std::string::npos);  // the restart relaunches
  EXPECT_EQ(rig.lines().back(), "Updates: putting Trov 3.3 in place as this one closes");
}

TEST(UpdaterTests, WithAutomaticUpdatesOffTheButtonFetches) {
  UpdaterRig rig;
  rig.automatic = false;
  rig.publish("3.3");
  auto updater = rig.make(UpdateRole::updates(), true);
  updater->start();
  ASSERT_TRUE(rig.waitUntil<Updater::Available>(*updater));
  // Gives a download that should not happen the chance to show up before the requests are counted.
  rig.queue.runUntilIdle();
  EXPECT_EQ(Updater::label(*updater->state()), "Update to 3.3");
  EXPECT_EQ(rig.server.requests("/Trov.zip"), 0);

  updater->pressed();
  // The state changes within pressed() itself, before the queue runs, so a second press already
  // finds the fetch under way.
  EXPECT_EQ(*updater->state(), Updater::State{Updater::Fetching{0}});
  EXPECT_EQ(Updater::label(*updater->state()), "Downloading 0%");
  updater->pressed();     // nothing while fetching
  updater->check(false);  // nor does a check
  EXPECT_EQ(*updater->state(), Updater::State{Updater::Fetching{0}});
  ASSERT_TRUE(rig.waitUntil<Updater::Ready>(*updater));
  EXPECT_EQ(rig.server.requests("/Trov.zip"), 1);
  // The button fetches what the earlier check found and does not ask the feed again.
  EXPECT_EQ(rig.server.requests(kFeedPath), 1);

  // Nobody asked for the restart and automatic updates are off: it stays staged.
  updater->swapOnTheWayOut(false);
  // The first press started the fetch and the second was ignored, so neither counts as asking for
  // a restart.
  EXPECT_TRUE(rig.spawned.empty());
  EXPECT_FALSE(fs::exists(rig.folder / "swap.sh"));
}

TEST(UpdaterTests, ACopyThatOnlyTellsNeverDownloadsAndDropsWhatWasStaged) {
  UpdaterRig rig;
  rig.stageEarlier("3.3");
  rig.publish("3.3");
  auto updater = rig.make(UpdateRole::tellsOnly("Trov is not in an Applications folder"), true);
  updater->start();
  // The whole update folder goes during start(), before the queue has run.
  EXPECT_FALSE(fs::exists(rig.folder));
  ASSERT_TRUE(rig.waitUntil<Updater::Available>(*updater));
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.server.requests("/Trov.zip"), 0);
  updater->pressed();
  // For this role the button opens the page in place of downloading, and the state stays Available
  // so it can be pressed again.
  EXPECT_EQ(rig.opened, std::vector<std::string>{Updates::pageURL()});
  EXPECT_EQ(Updater::label(*updater->state()), "Update to 3.3");
  EXPECT_EQ(rig.lines().front(),
            "Updates: Trov is not in an Applications folder, so Trov will say when there is a new "
            "one but not install it");
}

TEST(UpdaterTests, ACopyThatStepsAsideDoesNothingAtAll) {
  UpdaterRig rig;
  rig.stageEarlier("3.3");
  rig.publish("3.3");
  auto updater = rig.make(UpdateRole::stepsAside("Munki looks after Trov on this computer"), true);
  updater->start();
  EXPECT_FALSE(fs::exists(rig.folder));
  updater->pressed();
  // Well past the 120 seconds of a first check, so a timer set by mistake would show as a request.
  rig.queue.advance(21'600s);
  EXPECT_EQ(rig.server.requests(kFeedPath), 0);
  EXPECT_EQ(*updater->state(), Updater::State{Updater::Idle{}});
  updater->swapOnTheWayOut(false);
  EXPECT_TRUE(rig.spawned.empty());
  EXPECT_EQ(rig.lines(),
            std::vector<std::string>{"Updates: Munki looks after Trov on this computer, "
                                     "so Trov leaves updating alone"});
}

TEST(UpdaterTests, FailuresBecomeProblemsWithTheirPhrase) {
  struct Case {
    const char* what;
    std::function<void(UpdaterRig&)> setUp;
    // The text the Problem state carries. The log line wraps it differently by stage: "could not
    // check (...)" for the feed, "was not installed: ..." for the build, and bare when the system
    // is too old.
    std::string why;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the site fails", [](UpdaterRig& r) { r.server.answer(kFeedPath, {.status = 500}); },
       "the site answered 500", "Updates: could not check (the site answered 500)"},
      {"the feed is no JSON", [](UpdaterRig& r) { r.server.answer(kFeedPath, {.body = "<html>"}); },
       "the version file is not right (notJSON)",
       "Updates: could not check (the version file is not right (notJSON))"},
      {"the system is too old",
       [](UpdaterRig& r) {
         // Written by hand to carry min_os, set far above real versions. Nothing is served at
         // /Trov.zip here, so the refusal has to come from the feed alone.
         r.server.answer(kFeedPath,
                         {.body = R"({"version":"3.3","url":")" + r.server.url("/Trov.zip") +
                                  R"(","bytes":10,"sha256":")" + std::string(64, 'a') +
                                  R"(","min_os":"999999"})"});
       },
       "Trov 3.3 needs Linux 999999", "Updates: Trov 3.3 needs Linux 999999"},
      {"the build does not match its hash", [](UpdaterRig& r) { r.publish("3.3", false); },
       "the download did not match the published hash",
       "Updates: Trov 3.3 was not installed: the download did not match the published hash"},
      {"the feed trickles in without end",
       [](UpdaterRig& r) {
         // At 1,000 bytes a second, half a second must bring 500 bytes, while one byte every 50 ms
         // brings about 10. The rate rule therefore trips long before the 10 second deadline.
         r.network.feed = {.deadline = 10s, .leastRate = 1'000, .over = 0.5s};
         r.server.answer(kFeedPath, {.piece = 1, .every = 50ms});
       },
       "the version file came in slower than 1000 bytes a second",
       "Updates: could not check (the version file came in slower than 1000 bytes a second)"},
      {"the feed is sent on to plain http",
       [](UpdaterRig& r) {
         r.server.answer(kFeedPath, {.status = 302, .location = "http://elsewhere.example/f"});
       },
       "the version file was redirected to \"http://elsewhere.example/f\", which is not https",
       "Updates: could not check (the version file was redirected to "
       "\"http://elsewhere.example/f\", which is not https)"},
      {"the unpacker refuses the zip",
       [](UpdaterRig& r) {
         const fs::path zip = r.temp / "bad.zip";
         // A link whose name holds a line break. The expected text shows it escaped as \n; written
         // raw, it would split the log entry in two and lines() would return just the first half.
         ZipArchive::write(zip, {{.name = "Trov.app/x\nUpdates: Trov is now 9.9",
                                  .type = ZipArchive::Entry::Type::link,
                                  .target = "/etc"}});
         const std::string archive = *readFile(zip);
         r.server.answer("/Trov.zip", {.body = archive});
         // Size and hash are correct for this zip, so it gets past those checks and the unpacker
         // is what refuses it.
         r.server.answer(kFeedPath,
                         {.body = test::feedJSON("3.3", r.server.url("/Trov.zip"),
                                                 static_cast<std::int64_t>(archive.size()),
                                                 FileHasher::sha256(archive))});
       },
       "the zip would not unpack (\"Trov.app/x\\nUpdates: Trov is now 9.9\" points outside its "
       "folder)",
       "Updates: Trov 3.3 was not installed: the zip would not unpack (\"Trov.app/x\\nUpdates: "
       "Trov is now 9.9\" points outside its folder)"},
  };
  for (const auto& c : cases) {
    // A rig for each case, since the log, the request counts and the folder would otherwise carry
    // over to the next.
    UpdaterRig rig;
    c.setUp(rig);
    auto updater = rig.make(UpdateRole::updates(), true);
    updater->start();
    ASSERT_TRUE(rig.waitUntil<Updater::Problem>(*updater)) << c.what;
    EXPECT_EQ(*updater->state(), Updater::State{Updater::Problem{c.why}}) << c.what;
    EXPECT_EQ(Updater::label(*updater->state()), "Check for updates");
    EXPECT_EQ(rig.lines().back(), c.line) << c.what;
    // Whatever stage failed, no download or half-unpacked build may stay behind.
    EXPECT_TRUE(test::namesIn(rig.folder).empty()) << c.what;
  }
}

// A Trov killed while it staged left its working folder (and the download or
// the unpacked build in it); the next start clears it away and keeps the
// build that was staged.
TEST(UpdaterTests, TheStartClearsAwayWhatStagingsCutShortLeft) {
  UpdaterRig rig;
  rig.stageEarlier("3.3");
  rig.temp.write("Update/work-A/trov-download-x1Y2z3", "half a download");
  // The chmod that follows takes the write permission from the folder holding this file. Unless
  // run as root, a plain recursive delete would fail on it, so the clearing has to restore the
  // permission first.
  rig.temp.write("Update/work-B/unpacked/Trov.app/Contents/a", "a");
  ::chmod((rig.folder / "work-B/unpacked/Trov.app/Contents").c_str(), 0555);
  auto updater = rig.make(UpdateRole::updates());
  updater->start();
  // Checked before the queue runs: the clearing is part of start() itself.
  EXPECT_EQ(test::namesIn(rig.folder), std::vector<std::string>{"Trov.app"});
  ASSERT_TRUE(rig.waitUntil<Updater::Ready>(*updater));
}

TEST(UpdaterTests, ABuildStagedEarlierIsAdoptedOnlyWhenNewerAndStillGood) {
  struct Case {
    const char* what;
    std::function<void(UpdaterRig&)> stage;
    std::string line;
    bool ready;
  };
  const std::vector<Case> cases = {
      {"newer and good", [](UpdaterRig& r) { r.stageEarlier("3.3"); },
       "Updates: Trov 3.3 is staged and goes in at the next quit", true},
      {"the same version", [](UpdaterRig& r) { r.stageEarlier("3.2"); },
       "Updates: threw away a staged Trov 3.2, which is not newer than this one", false},
      {"changed since",
       [](UpdaterRig& r) {
         r.stageEarlier("3.3");
         // Written after the build was signed, so its contents no longer match the signature.
         writeFileAtomically(r.folder / "Trov.app/Contents/Resources/notes.txt", "changed");
       },
       "Updates: threw away a staged Trov 3.3 that no longer checks out", false},
      {"no version",
       [](UpdaterRig& r) {
         r.stageEarlier("3.3");
         fs::remove(r.folder / "Trov.app/Contents/Info.plist");
       },
       "Updates: threw away a staged build with no version in it", false},
  };
  for (const auto& c : cases) {
    UpdaterRig rig;
    c.stage(rig);
    auto updater = rig.make(UpdateRole::updates());
    updater->start();
    // Waits for the log and not for a state, because the cases end in different states but each
    // writes one line.
    ASSERT_TRUE(rig.queue.runUntil([&] { return !rig.lines().empty(); })) << c.what;
    EXPECT_EQ(rig.lines(), std::vector<std::string>{c.line}) << c.what;
    EXPECT_EQ(std::holds_alternative<Updater::Ready>(*updater->state()), c.ready) << c.what;
    // A build that is not adopted is deleted too, so it cannot be picked up at quitting.
    EXPECT_EQ(fs::exists(rig.folder / "Trov.app"), c.ready) << c.what;
  }
}

// The updater is never started in these cases, so swapOnTheWayOut() has to decide from what lies
// on disk at that moment.
TEST(UpdaterTests, TheSwapOnTheWayOutFollowsItsRules) {
  struct Case {
    const char* what;
    std::function<void(UpdaterRig&)> setUp;
    bool systemAsked;
    UpdateRole role;
    bool swaps;
    std::string line;  // the last line, empty for none
  };
  const auto staged = [](UpdaterRig& r) { r.stageEarlier("3.3", false); };
  const std::vector<Case> cases = {
      {"automatic updates on", staged, false, UpdateRole::updates(), true,
       "Updates: putting Trov 3.3 in place as this one closes"},
      {"a quit the system asked for", staged, true, UpdateRole::updates(), false,
       "Updates: Trov 3.3 is staged; it goes in at the next quit, not a restart"},
      {"a copy that only tells", staged, false, UpdateRole::tellsOnly("x"), false, ""},
      {"nothing staged", [](UpdaterRig&) {}, false, UpdateRole::updates(), false, ""},
      {"not newer", [](UpdaterRig& r) { r.stageEarlier("3.2", false); }, false,
       UpdateRole::updates(), false, ""},
      {"a newer copy installed underneath",
       [](UpdaterRig& r) {
         r.stageEarlier("3.3", false);
         // The running version stays 3.2 while the app on disk becomes 3.4. The staged 3.3 is
         // newer than the first but not the second, so comparing with the running version alone
         // would put an older build in place.
         writeFileAtomically(r.bundle / "Contents/Info.plist",
                             test::infoPlist({{"CFBundleShortVersionString", "3.4"}}));
       },
       false, UpdateRole::updates(), false,
       "Updates: threw away a staged Trov 3.3, which is not newer than the Trov 3.4 installed "
       "over this one"},
      {"the same version installed underneath",
       [](UpdaterRig& r) {
         r.stageEarlier("3.3", false);
         // An equal version counts as not newer, so 3.3 over 3.3 is thrown away as well.
         writeFileAtomically(r.bundle / "Contents/Info.plist",
                             test::infoPlist({{"CFBundleShortVersionString", "3.3"}}));
       },
       false, UpdateRole::updates(), false,
       "Updates: threw away a staged Trov 3.3, which is not newer than the Trov 3.3 installed "
       "over this one"},
      {"the script cannot start",
       [](UpdaterRig& r) {
         r.stageEarlier("3.3", false);
         // The exception from the spawn must end as a log line and not leave swapOnTheWayOut(),
         // which runs while the program is closing.
         r.spawnFails = true;
       },
       false, UpdateRole::updates(), false,
       "Updates: could not start the swap (no processes left)"},
  };
  for (const auto& c : cases) {
    UpdaterRig rig;
    c.setUp(rig);
    auto updater = rig.make(c.role);
    updater->swapOnTheWayOut(c.systemAsked);
    EXPECT_EQ(rig.spawned.size(), c.swaps ? 1u : 0u) << c.what;
    const auto lines = rig.lines();
    EXPECT_EQ(lines.empty() ? "" : lines.back(), c.line) << c.what;
    if (c.swaps) {
      EXPECT_EQ(readFile(rig.folder / "swap.sh").value_or("").find("then exec "),
                std::string::npos)
          << c.what;  // nobody asked for a restart: no relaunch
    }
  }
}

// A swap that could not finish is told at the next start, once, in the
// state the panels show, with the swap's own reason; no restart is offered
// and no quit tries it again. Once what stopped it has gone, a check offers
// it again and it goes in.
TEST(UpdaterTests, ASwapThatCouldNotFinishIsToldAndWaitsUntilItsCauseHasGone) {
  // Takes a rig with 3.3 staged and published and something in the way of the swap, and an unblock
  // that removes it. A failed ASSERT inside returns from this lambda alone, so the caller carries
  // on after it.
  auto story = [](UpdaterRig& rig, const std::function<void()>& unblock, const char* what) {
    const auto lineCount = [&] { return rig.lines().size(); };
    {
      // Lives in its own block so that it is gone before the next updater is made, as with two
      // runs of the program one after the other.
      auto first = rig.make(UpdateRole::updates());
      first->start();
      ASSERT_TRUE(rig.waitUntil<Updater::Ready>(*first)) << what;
      first->swapOnTheWayOut(false);
      ASSERT_EQ(rig.spawned.size(), 1u) << what;
      EXPECT_EQ(rig.runSwap(), 1) << what;
    }
    // A swap that failed must leave the installed app as it was.
    EXPECT_EQ(UpdateVerify::version(rig.bundle), test::version("3.2")) << what;
    const auto failure = UpdateSwap::readFailure(rig.folder);
    ASSERT_TRUE(failure) << what;
    const std::string why = "Trov 3.3 could not be put in place: " + failure->why;

    auto updater = rig.make(UpdateRole::updates());
    updater->start();
    ASSERT_TRUE(rig.waitUntil<Updater::Problem>(*updater)) << what;
    EXPECT_EQ(*updater->state(), (Updater::State{Updater::Problem{why, true}})) << what;
    EXPECT_EQ(Updater::label(*updater->state()), "Check for updates") << what;
    EXPECT_EQ(rig.lines().back(), "Updates: " + why + "; it is offered again once that has changed")
        << what;
    // Remembered so that the next check can be shown to add no line to the log.
    const std::size_t said = lineCount();
    updater->swapOnTheWayOut(false);
    EXPECT_EQ(rig.spawned.size(), 1u) << what;

    // The same build is published: the check fetches nothing and says
    // nothing more.
    rig.queue.advance(120s);
    // The state is Problem before the check as well as after it, so waiting for the state alone
    // could stop too early. The request count shows that the check really took place.
    ASSERT_TRUE(rig.queue.runUntil([&] {
      return rig.server.requests(kFeedPath) == 1 &&
             std::holds_alternative<Updater::Problem>(*updater->state());
    })) << what;
    rig.queue.runUntilIdle();
    EXPECT_EQ(*updater->state(), (Updater::State{Updater::Problem{why, true}})) << what;
    EXPECT_EQ(rig.server.requests("/Trov.zip"), 0) << what;
    EXPECT_EQ(lineCount(), said) << what;

    unblock();
    // Together with the 120 seconds already gone this reaches 21,600, the time of the second
    // check, which is when the removed obstacle is noticed.
    rig.queue.advance(21'600s - 120s);
    ASSERT_TRUE(rig.waitUntil<Updater::Ready>(*updater)) << what;
    EXPECT_EQ(rig.lines().back(), "Updates: Trov 3.3 is staged and goes in at the next quit")
        << what;
    // The failure note goes once the build is offered again; left in place it would hold back the
    // next swap too.
    EXPECT_FALSE(UpdateSwap::readFailure(rig.folder)) << what;
    updater->swapOnTheWayOut(false);
    ASSERT_EQ(rig.spawned.size(), 2u) << what;
    EXPECT_EQ(rig.runSwap(), 0) << what;
    EXPECT_EQ(UpdateVerify::version(rig.bundle), test::version("3.3")) << what;
  };
  {
    // What an earlier swap left beside the installed app will not go.
    UpdaterRig rig;
    // The script runs for real here and probes this pid with kill -0, so it has to belong to a
    // process that has ended; the default 4242 might be a live one.
    rig.pid = test::goneProcess();
    rig.stageEarlier("3.3");
    rig.publish("3.3");
    test::makeBundle(rig.bundle.string() + ".old", {.version = "3.1", .sign = false});
    test::Unremovable stuck(rig.bundle.string() + ".old/Contents/MacOS/Trov");
    if (!stuck.made()) GTEST_SKIP() << "cannot make a file immutable here (needs root and ext4)";
    story(
        rig, [&] { stuck.release(); }, "a remnant that will not go");
    // The swap that finally succeeds also takes away the old remnant that had blocked it.
    EXPECT_FALSE(fs::exists(rig.bundle.string() + ".old"));
  }
  {
    // The disk of the installed app is full.
    UpdaterRig rig;
    rig.pid = test::goneProcess();
    rig.stageEarlier("3.3");
    rig.publish("3.3");
    // Mounting hides the app the rig made in "opt", so it is made again on the new 4 MiB disk, and
    // the disk is filled only after that. The staged build lies outside the mount and is not
    // affected.
    auto disk = test::SmallFileSystem::mountOn(rig.bundle.parent_path(), 4 * 1'048'576);
    if (!disk) GTEST_SKIP() << test::SmallFileSystem::whyNot();
    test::makeBundle(rig.bundle, {.version = "3.2", .sign = false});
    disk->fill();
    story(
        rig, [&] { disk->release(); }, "a full disk");
  }
}

// Whatever stopped the last swap, a new build is offered: a newer one the
// feed publishes, or the same one fetched afresh when the person asks.
TEST(UpdaterTests, ANewBuildIsOfferedWhateverStoppedTheLastSwap) {
  struct Case {
    const char* what;
    // Run after the first check has passed over the failed build, to bring in what should make the
    // updater offer one again.
    std::function<void(UpdaterRig&, Updater&)> act;
    std::string version;
  };
  const std::vector<Case> cases = {
      {"a newer build is published",
       [](UpdaterRig& r, Updater&) {
         r.publish("3.4");
         r.queue.advance(21'600s - 120s);
       },
       "3.4"},
      {"the person asks", [](UpdaterRig&, Updater& u) { u.pressed(); }, "3.3"},
  };
  for (const auto& c : cases) {
    UpdaterRig rig;
    rig.stageEarlier("3.3");
    rig.publish("3.3");
    // Stands in for a failed swap without running a script: the version is on the first line and
    // the reason on the last.
    writeFileAtomically(rig.folder / UpdateSwap::failedNote,
                        "3.3\nother\nthe new app would not run; the old one is back\n");
    auto updater = rig.make(UpdateRole::updates());
    updater->start();
    ASSERT_TRUE(rig.waitUntil<Updater::Problem>(*updater)) << c.what;
    rig.queue.advance(120s);  // the first check: the same build, not fetched
    ASSERT_TRUE(rig.queue.runUntil([&] {
      return rig.server.requests(kFeedPath) == 1 &&
             std::holds_alternative<Updater::Problem>(*updater->state());
    })) << c.what;
    EXPECT_EQ(rig.server.requests("/Trov.zip"), 0) << c.what;

    c.act(rig, *updater);
    ASSERT_TRUE(rig.waitUntil<Updater::Ready>(*updater)) << c.what;
    EXPECT_EQ(*updater->state(), Updater::State{Updater::Ready{test::version(c.version.c_str())}})
        << c.what;
    // One download in both cases. When the person asks, 3.3 is fetched afresh although the same
    // version is already staged.
    EXPECT_EQ(rig.server.requests("/Trov.zip"), 1) << c.what;
    EXPECT_FALSE(UpdateSwap::readFailure(rig.folder)) << c.what;
    updater->swapOnTheWayOut(false);
    EXPECT_EQ(rig.spawned.size(), 1u) << c.what;
  }
}

TEST(UpdaterTests, TheScriptIsToldTheStagedVersionAsReadHere) {
  UpdaterRig rig;
  rig.stageEarlier("3.3", false);
  std::string plist = test::infoPlist(
      {{"CFBundleShortVersionString", "3.3"}, {"CFBundleIdentifier", "example.trov.mac"}});
  // Puts the whole plist on one line, so a script that looked for the version line by line would
  // not find it. The version has to be read by the updater and handed over.
  std::erase(plist, '\n');
  writeFileAtomically(rig.folder / "Trov.app/Contents/Info.plist", plist);
  auto updater = rig.make(UpdateRole::updates());
  updater->swapOnTheWayOut(false);
  ASSERT_EQ(rig.spawned.size(), 1u);
  const std::string text = readFile(rig.folder / "swap.sh").value_or("");
  // The line breaks on both sides pin this to a complete line of the script, with the version as a
  // quoted literal.
  EXPECT_NE(text.find("\nVERSION='3.3'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("say \"Update: Trov is now $VERSION\""), std::string::npos) << text;
}

TEST(UpdaterTests, AStagedBuildWhoseInfoPlistIsNoFileIsThrownAwayAtOnce) {
  UpdaterRig rig;
  rig.stageEarlier("3.3");
  const fs::path plist = rig.folder / "Trov.app/Contents/Info.plist";
  fs::remove(plist);
  // Opening a FIFO for reading blocks until something writes to it, so an updater that simply
  // opened this path would hang here. It has to be treated as a build without a version.
  ASSERT_EQ(::mkfifo(plist.c_str(), 0644), 0);
  auto updater = rig.make(UpdateRole::updates());
  updater->start();
  ASSERT_TRUE(rig.queue.runUntil([&] { return !fs::exists(rig.folder / "Trov.app"); }));
  EXPECT_EQ(rig.lines(),
            std::vector<std::string>{"Updates: threw away a staged build with no version in it"});
  // And no swap is tried over one that is gone.
  updater->swapOnTheWayOut(false);
  EXPECT_TRUE(rig.spawned.empty());
}

TEST(UpdaterTests, ABuildWithoutAVersionCountsAsZero) {
  UpdaterRig rig;
  rig.automatic = false;
  rig.publish("0.1");
  // "dev" is no version number and becomes 0, so even 0.1 is newer. The bundle on disk still says
  // 3.2, which plays no part in this check.
  auto updater = rig.make(UpdateRole::updates(), true, "dev");
  EXPECT_EQ(updater->installed().description(), "0");
  updater->start();
  ASSERT_TRUE(rig.waitUntil<Updater::Available>(*updater));
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Updates: Trov 0.1 is published (this is 0)"});
}

TEST(UpdaterTests, StatesHaveLabelsAndTexts) {
  using S = Updater::State;
  // The percentage is cut off, not rounded: 0.999 gives 99, and 100 is kept for a fetch that is
  // complete.
  EXPECT_EQ(Updater::label(S{Updater::Fetching{0.999}}), "Downloading 99%");
  EXPECT_EQ(Updater::label(S{Updater::Fetching{1.0}}), "Downloading 100%");
  EXPECT_EQ(Updater::label(S{Updater::Idle{}}), "Check for updates");
  EXPECT_EQ(Updater::label(S{Updater::Checking{}}), "Checking");
  EXPECT_EQ(Updater::text(S{Updater::Fetching{0.5}}), "fetching(0.5)");
  EXPECT_EQ(Updater::text(S{Updater::Ready{*TrovVersion::parse("3.3")}}), "ready(3.3)");
  EXPECT_EQ(Updater::text(S{Updater::Idle{}}), "idle");
  // A missing last part counts as zero, so 3.2.0 and 3.2 are the same version and the two states
  // compare equal.
  EXPECT_EQ(S{Updater::Ready{*TrovVersion::parse("3.2.0")}},
            S{Updater::Ready{*TrovVersion::parse("3.2")}});
}

}  // namespace
}  // namespace trov
