/*
 * Checks what the menu bar panel says and what its buttons do. stateLine(), stateTone(),
 * combinedFraction() and compute() are fed Inputs made by small builders, mostly starting from an
 * idle, signed-in state. The buttons are pressed through MenuBarPanelActions, with the rig's fakes
 * and WindowsModel recording the effects. The remaining tests build a live panel on a model and
 * bring about real conditions: a queue file that cannot be written, a full disk, and a server
 * check made while signed out. There the rig's clock and queue have to be run before the panel is
 * read.
 */
#include <gtest/gtest.h>

#include "../App/DropRig.hpp"
#include "../App/ModelRig.hpp"
#include "Support/SmallFileSystem.hpp"
#include "TrovApp/App/UpdaterPort.hpp"
#include "TrovApp/Views/MenuBarPanelModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/QueueStore.hpp"

using namespace trov;

namespace {

using Inputs = MenuBarPanelModel::Inputs;
using State = FinderMount::State;

// Sending is the default state, so an op given only a kind and a path counts as work under way.
SyncOp op(SyncOp::Kind kind, const std::string& path, std::int64_t bytes = 0, std::int64_t done = 0,
          SyncOp::State state = SyncOp::State::sending) {
  SyncOp o = SyncOp::make(kind, path, bytes, Date{});
  o.done = done;
  o.state = state;
  return o;
}

SyncSummary summary(std::vector<SyncOp> ops) {
  return SyncSummary(ops);
}

// A job of `n` items, the first `settled` of them verified.
TransferJob job(int n, int settled = 0) {
  // Builds items only. The counts the state line goes by come from overall(), so a case that needs
  // both has to keep them in agreement itself.
  TransferJob j{.id = Uuid::random(), .title = "Shoot", .destination = "Jobs/Shoot"};
  for (int i = 0; i < n; ++i) {
    TransferItem item{.id = Uuid::random(), .relativePath = "clip" + std::to_string(i) + ".mov"};
    if (i < settled) item.state = ItemState::verified;
    j.items.push_back(item);
  }
  return j;
}

// Files come first, then bytes: overall(5, 0, 40'000'000, 10'000'000) is 5 files, none verified,
// with 10 of 40 MB sent.
TransferEngine::Overall overall(std::int64_t files, std::int64_t verified, std::int64_t total,
                                std::int64_t done) {
  // Designated initialisers must follow the order in which the fields are declared, hence bytes
  // before files here.
  return {.bytesTotal = total, .bytesDone = done, .filesTotal = files, .filesVerified = verified};
}

ActivityEntry entry(Date at, std::string text, std::string kind) {
  ActivityEntry e;
  e.at = at;
  e.text = std::move(text);
  e.kind = std::move(kind);
  return e;
}

// Signed in, nothing moving, the trov shown in the Finder.
Inputs idle() {
  // On its own this reads "Up to date", so whatever else a case gets comes from what it changed.
  return Inputs{.connected = true, .finderOn = true, .finder = State::on("/trov")};
}

}  // namespace

TEST(MenuBarPanelModel, TheStateLineTakesTheFirstRuleThatHolds) {
  struct Case {
    const char* name;
    std::function<void(Inputs&)> change;
    std::string line;
    Tone tone;
  };
  // Cases set up more than one condition where the order matters. Being signed out comes first,
  // then a hold, then a pause with files left. Work under way hides a failed server check, and a
  // failed check hides a healthy mount.
  const std::vector<Case> cases = {
      {"signed out beats everything",
       [](Inputs& in) {
         // Two unsent files and a problem are present too, so a lower rule would answer if this
         // one did not come first.
         in.connected = false;
         in.job = job(2);
         in.overall = overall(2, 0, 100, 0);
         in.sync = summary({op(SyncOp::Kind::upload, "a", 0, 0, SyncOp::State::problem)});
       },
       "Not signed in", Tone::rust},
      {"a hold beats pausing",
       [](Inputs& in) {
         in.hold = "Waiting for the network";
         in.job = job(2);
         in.job->isPaused = true;
         in.overall = overall(2, 0, 100, 0);
       },
       "Waiting for the network", Tone::straw},
      {"paused with files left",
       [](Inputs& in) {
         in.job = job(2);
         in.job->isPaused = true;
         in.overall = overall(2, 0, 100, 0);
       },
       "Paused", Tone::straw},
      {"paused with everything settled falls through",
       [](Inputs& in) {
         // Both files are verified, so the pause has nothing to hold back and is not mentioned.
         in.job = job(2, 2);
         in.job->isPaused = true;
         in.overall = overall(2, 2, 100, 100);
       },
       "Up to date", Tone::moss},
      {"finder upload only, engine settled",
       [](Inputs& in) {
         // The settled engine file is not counted, leaving one upload. 2,000,000 - 500,000 is 1.5
         // MB, shown in whole megabytes as 2 MB.
         in.job = job(1, 1);
         in.overall = overall(1, 1, 10, 10);
         in.sync = summary({op(SyncOp::Kind::upload, "a/b.mov", 2'000'000, 500'000)});
       },
       "Sending 1 file, 2 MB to go", Tone::moss},
      {"engine files and a finder folder",
       [](Inputs& in) {
         // The new folder adds neither a file nor bytes: 5 files, and 40 - 10 = 30 MB to go.
         in.job = job(5);
         in.overall = overall(5, 0, 40'000'000, 10'000'000);
         in.sync = summary({op(SyncOp::Kind::folder, "a")});
       },
       "Sending 5 files, 30 MB to go", Tone::moss},
      {"empty files have no byte part",
       [](Inputs& in) {
         in.job = job(2);
         in.overall = overall(2, 0, 0, 0);
       },
       "Sending 2 files", Tone::moss},
      {"one rename", [](Inputs& in) { in.sync = summary({op(SyncOp::Kind::rename, "a")}); },
       "Making one change", Tone::moss},
      {"a rename and a move",
       [](Inputs& in) {
         // Renames and moves carry no file to send, so they are counted together as changes, and
         // only when no files are being sent.
         in.sync = summary({op(SyncOp::Kind::rename, "a"), op(SyncOp::Kind::move, "b")});
       },
       "Making 2 changes", Tone::moss},
      {"ingest",
       [](Inputs& in) {
         // The drive's name takes the place of the usual count of files.
         in.job = job(3);
         in.job->ingest = IngestInfo{.drive = "CARD A"};
         in.overall = overall(3, 0, 300, 0);
       },
       "Ingesting CARD A", Tone::moss},
      {"a decision beats problems",
       [](Inputs& in) {
         // 2 verified + 1 in conflict settles all 3 files, so nothing is sending. Without the
         // conflict the two problems would read "2 things need a look".
         in.overall = overall(3, 2, 30, 20);
         in.overall.filesConflict = 1;
         in.sync = summary({op(SyncOp::Kind::upload, "a", 0, 0, SyncOp::State::problem),
                            op(SyncOp::Kind::upload, "b", 0, 0, SyncOp::State::problem)});
       },
       "One file needs a decision", Tone::rust},
      {"two problems",
       [](Inputs& in) {
         // Problems are counted across kinds, here an upload and a move to the bin.
         in.sync = summary({op(SyncOp::Kind::upload, "a", 0, 0, SyncOp::State::problem),
                            op(SyncOp::Kind::bin, "b", 0, 0, SyncOp::State::problem)});
       },
       "2 things need a look", Tone::rust},
      {"a staged build that could not go in",
       [](Inputs& in) { in.updateStuck = "Trov 3.3 could not be put in place: no room"; },
       "One thing needs a look", Tone::rust},
      {"waiting, no grouping",
       [](Inputs& in) {
         // Large enough to show a thousands separator if the count were formatted with one.
         std::vector<SyncOp> ops;
         for (int i = 0; i < 1234; ++i)
           ops.push_back(
               op(SyncOp::Kind::upload, "w/" + std::to_string(i), 0, 0, SyncOp::State::waiting));
         in.sync = summary(ops);
       },
       "1234 files waiting to send", Tone::straw},
      {"the check failed, the Finder mounted", [](Inputs& in) { in.unreachable = true; },
       "Cannot reach the trov", Tone::rust},
      {"the check failed while sending",
       [](Inputs& in) {
         in.unreachable = true;
         in.job = job(2);
         in.overall = overall(2, 0, 0, 0);
       },
       "Sending 2 files", Tone::moss},
      {"finder failed", [](Inputs& in) { in.finder = State::failed("The disk is full"); },
       "The disk is full", Tone::rust},
      {"off, switch on", [](Inputs& in) { in.finder = State::off(); }, "Setting up", Tone::straw},
      {"off, switch off",
       [](Inputs& in) {
         // The mount is off in both cases; the switch tells "still being set up" from "not
         // wanted".
         in.finder = State::off();
         in.finderOn = false;
       },
       "Not in the file manager", Tone::soft},
      {"working", [](Inputs& in) { in.finder = State::working(); }, "Setting up", Tone::straw},
      {"needs permission", [](Inputs& in) { in.finder = State::needsPermission(); },
       "Needs switching on in Settings", Tone::straw},
  };
  for (const auto& c : cases) {
    Inputs in = idle();
    c.change(in);
    // Line and tone come from separate functions, so both are checked for every case: a rule added
    // to one has to be added to the other.
    EXPECT_EQ(MenuBarPanelModel::stateLine(in), c.line) << c.name;
    EXPECT_EQ(MenuBarPanelModel::stateTone(in), c.tone) << c.name;
  }
}

TEST(MenuBarPanelModel, CombinedFractionAndTheSendingLine) {
  Inputs in = idle();
  // Nothing has any bytes to send, and the answer is 0, not a division by zero.
  EXPECT_EQ(MenuBarPanelModel::combinedFraction(in), 0);
  // A finished job must not blend into the new upload. With its 10 of 10 bytes the share would be
  // 500,010 / 2,000,010, just off the exact 0.25 expected.
  in.job = job(1, 1);
  in.overall = overall(1, 1, 10, 10);
  in.sync = summary({op(SyncOp::Kind::upload, "a", 2'000'000, 500'000)});
  EXPECT_DOUBLE_EQ(MenuBarPanelModel::combinedFraction(in), 0.25);  // settled engine ignored
  in.job = job(5);
  in.overall = overall(5, 0, 40'000'000, 10'000'000);
  in.sync = summary({op(SyncOp::Kind::folder, "f")});
  EXPECT_DOUBLE_EQ(MenuBarPanelModel::combinedFraction(in), 0.25);

  // No rate or time is set yet, so the line has the amounts only; each part is added once it is
  // known.
  TransferEngine::Overall o = overall(3, 0, 3'400'000'000, 1'200'000'000);
  EXPECT_EQ(MenuBarPanelModel::sendingLine(o, false), "1.2 GB of 3.4 GB");
  o.rate = 2'000'000;
  o.secondsLeft = 90;
  EXPECT_EQ(MenuBarPanelModel::sendingLine(o, false), "1.2 GB of 3.4 GB \u00B7 " +
                                                          Format::rate(2'000'000) + " \u00B7 " +
                                                          Format::timeLeft(90) + " left");
  // 3.4 - 1.9 = 1.5 GB. The rate and the time left are still set in o, but a paused line leaves
  // them out.
  o.bytesDone = 1'900'000'000;
  EXPECT_EQ(MenuBarPanelModel::sendingLine(o, true), "Paused \u00B7 1.5 GB to go");
}

TEST(MenuBarPanelModel, SectionsAreCappedAndAsksShowOnlyWhileConnected) {
  Inputs in = idle();
  // With no client name the title falls back to "Trov".
  in.clientName = "";
  in.finder = State::off();
  in.finderOn = false;
  in.panelAsks = {Permission::network, Permission::drives};
  in.job = job(7);  // one file still to send: decisions show inside the sending section
  // Five conflicts, of which the panel lists the first three.
  for (int i = 0; i < 5; ++i) in.job->items[i].state = ItemState::conflict;
  in.overall = overall(7, 0, 600, 0);
  // 5 in conflict + 1 failed = 6 of 7 settled. Raising either by one would leave nothing to send,
  // and with it no sending section to look into.
  in.overall.filesConflict = 5;
  in.overall.filesFailed = 1;
  std::vector<SyncOp> ops;
  // Four problems against a cap of three, so the rest becomes "and 1 more". The first is an upload
  // and the others renames, to tell the file symbol from the folder one.
  for (int i = 0; i < 4; ++i)
    ops.push_back(op(i == 0 ? SyncOp::Kind::upload : SyncOp::Kind::rename, "p/" + std::to_string(i),
                     0, 0, SyncOp::State::problem));
  ops.push_back(op(SyncOp::Kind::upload, "a.mov", 0, 0, SyncOp::State::waiting));
  // Only the first waiting upload has a reason. The two share one row, which has to show that
  // reason and not the second one's blank.
  ops.back().reason = "Waiting for the internet.";
  ops.push_back(op(SyncOp::Kind::upload, "b.mov", 0, 0, SyncOp::State::waiting));
  in.sync = summary(ops);
  // Seven entries for a list capped at five; the first is a "put", the rest are "failed".
  for (int i = 0; i < 7; ++i) in.activity.push_back(entry(in.now, "Sent", i ? "failed" : "put"));

  auto panel = MenuBarPanelModel::compute(in);
  EXPECT_EQ(panel.title, "Trov");
  EXPECT_EQ(panel.finderAsk, MenuBarPanelModel::FinderAsk::showInFinder);
  ASSERT_EQ(panel.permissionAsks.size(), 2u);
  EXPECT_EQ(panel.permissionAsks[0].title, "Trov can\u2019t look for the trov on this network");
  EXPECT_EQ(panel.permissionAsks[1].symbol, "externaldrive");
  ASSERT_TRUE(panel.sending);
  EXPECT_EQ(panel.sending->decisions.size(), 3u);
  EXPECT_EQ(panel.sending->decisions[0].name, "clip0.mov");
  EXPECT_EQ(panel.sending->failed, "1 file failed");
  ASSERT_EQ(panel.problems.size(), 3u);
  EXPECT_EQ(panel.problems[0].symbol, "doc");
  EXPECT_EQ(panel.problems[1].symbol, "folder");
  // The op has no reason of its own, so the panel supplies a general one.
  EXPECT_EQ(panel.problems[0].reason,
            "Trov hasn't been able to send this yet. Try again, or let us know.");
  EXPECT_EQ(panel.moreProblems, "and 1 more");
  ASSERT_EQ(panel.waiting.size(), 1u);
  EXPECT_EQ(panel.waiting[0].text, "2 files for the trov");
  EXPECT_EQ(panel.waiting[0].reason, "Waiting for the internet.");
  ASSERT_EQ(panel.activity.size(), 5u);
  EXPECT_EQ(panel.activity[0].symbol, "arrow.up");
  EXPECT_EQ(panel.activity[0].tone, Tone::moss);
  EXPECT_EQ(panel.activity[1].symbol, "exclamationmark.circle");
  // A failed entry differs by its symbol only; its tone stays soft.
  EXPECT_EQ(panel.activity[1].tone, Tone::soft);
  EXPECT_FALSE(panel.finderOpenable);

  // Only the connection changes. The asks go, since they are of no use while signed out, but work
  // already in the lists stays visible.
  in.connected = false;
  panel = MenuBarPanelModel::compute(in);
  EXPECT_EQ(panel.finderAsk, MenuBarPanelModel::FinderAsk::none);
  EXPECT_TRUE(panel.permissionAsks.empty());
  EXPECT_TRUE(panel.sending);  // sections still show
}

TEST(MenuBarPanelModel, IconTableAndRestartChoice) {
  // Kinds without an entry fall back to the up arrow. The match is exact in case, so "Failed" gets
  // the arrow and not the warning sign.
  const std::vector<std::pair<std::string, std::string>> icons = {
      {"share", "link"},       {"link", "link"},
      {"job", "number"},       {"finder", "folder"},
      {"folder", "folder"},    {"rename", "folder"},
      {"move", "arrow.right"}, {"bin", "trash"},
      {"open", "arrow.down"},  {"failed", "exclamationmark.circle"},
      {"put", "arrow.up"},     {"Failed", "arrow.up"}};
  for (const auto& [kind, symbol] : icons) EXPECT_EQ(MenuBarPanelModel::icon(kind), symbol) << kind;

  Inputs in = idle();
  EXPECT_EQ(MenuBarPanelModel::compute(in).restart, MenuBarPanelModel::Restart::none);
  in.updateReady = true;
  EXPECT_EQ(MenuBarPanelModel::compute(in).restart, MenuBarPanelModel::Restart::staged);
  // updateReady is still set, so this shows that a waiting restart into the installed copy wins
  // over a staged build.
  in.restartWaiting = true;
  EXPECT_EQ(MenuBarPanelModel::compute(in).restart, MenuBarPanelModel::Restart::installedCopy);
}

// A staged build that could not be put in place at the last quit shows
// under "Needs a look" with the swap's reason, and no restart is offered.
// The updater's other problems show beside its button in Settings only.
TEST(MenuBarPanelModel, AStagedBuildThatCouldNotGoInNeedsALookAndOffersNoRestart) {
  FakeUpdater updater;
  const std::string why =
      "Trov 3.3 could not be put in place: could not clear away /opt/Trov.app.old; left the "
      "installed app alone";
  // The second field marks a problem of putting the build in place. It is what makes swapStuck()
  // answer; the plain problem further down leaves it out.
  updater.published.set(Updater::Problem{why, true});
  Inputs in = idle();
  // Taken from the updater as it stands, so the test covers the ready flag and the stuck reason
  // agreeing with each other.
  in.updateReady = updater.ready();
  in.updateStuck = updater.swapStuck();
  const auto panel = MenuBarPanelModel::compute(in);
  // The panel adds a full stop and a sentence after the reason, so the reason itself must come
  // without a stop at its end.
  EXPECT_EQ(panel.updateProblem,
            (MenuBarPanelModel::NoteRow{"exclamationmark.circle", "Could not update Trov",
                                        why + ". It is offered again once that has changed."}));
  EXPECT_EQ(panel.restart, MenuBarPanelModel::Restart::none);
  EXPECT_EQ(panel.stateLine, "One thing needs a look");

  updater.published.set(Updater::Problem{"could not check (the site answered 500)"});
  EXPECT_FALSE(updater.swapStuck());
  // A newly published state replaces the earlier problem, so the panel's note would not outlast
  // it.
  updater.published.set(Updater::Ready{*TrovVersion::parse("3.3")});
  EXPECT_FALSE(updater.swapStuck());
}

TEST(MenuBarPanelModel, ButtonsThatLeadElsewhereCloseThePanelFirst) {
  test::ModelRig rig;
  auto& model = rig.start();
  WindowsModel windows;
  MenuBarPanelActions actions(menuBarPanelActionPorts(model, windows));
  auto& finder = *rig.finder;
  auto& permissions = *rig.permissions;

  struct Case {
    const char* name;
    std::function<void()> press;
    bool closes;
  };
  // Buttons that take the user to another window or application close the panel. The two that act
  // in place, showing the trov in the file manager and pausing, leave it open.
  const std::vector<Case> cases = {
      {"Show in the file manager", [&] { actions.showInTheFinder(); }, false},
      {"Switch on", [&] { actions.openExtensionSettings(); }, true},
      {"Open Settings", [&] { actions.openPermissionSettings(Permission::network); }, true},
      {"Show in Files", [&] { actions.showInFinder(op(SyncOp::Kind::upload, "a/b")); }, true},
      {"Open in Files", [&] { actions.openInFinder(); }, true},
      {"See all", [&] { actions.seeAll(); }, true},
      {"Pause", [&] { actions.pauseOrResume(); }, false},
  };
  for (const auto& c : cases) {
    // Opened again for each case, because the press before may have closed it.
    windows.openPanel();
    c.press();
    EXPECT_EQ(!windows.isShown(Scene::menuBarPanel), c.closes) << c.name;
  }
  // Closing is not enough: each button must also have done its work, and done it once.
  EXPECT_TRUE(model.settings().finderOn);
  EXPECT_EQ(finder.extensionSettingsOpened, 1);
  EXPECT_EQ(permissions.acted, std::vector<Permission>{Permission::network});
  EXPECT_EQ(finder.shown, std::vector<std::string>{"a/b"});
  EXPECT_EQ(finder.revealed, 1);
  EXPECT_TRUE(windows.isShown(Scene::activity));
}

// The queue cannot be saved where it is kept: the panel says so under
// "Needs a look" for as long as it lasts, and a folder in place of the
// saved queue holds the queue (its state line) until it has gone.
TEST(MenuBarPanelModel, AQueueThatCannotBeSavedNeedsALook) {
  test::DropRig rig;
  rig.bundle.install();  // the application's folder is the bundle's
  const auto saved = QueueStore::defaultPath(rig.folders);
  // The folder is given contents so that simply removing the path, as one could an empty folder,
  // would fail. It has to be in place before the model starts.
  std::filesystem::create_directories(saved / "kept");
  auto& model = rig.start();
  MenuBarPanelModel panel(menuBarPanelPorts(model));
  rig.putIn({rig.home.write("shoot/a.jpg", "abcd")}, "Shoot");
  // The clock is moved by hand and the queue run until the note appears; neither step alone is
  // relied on.
  rig.queue.advance(std::chrono::seconds(2));
  ASSERT_TRUE(rig.queue.runUntil([&] { return panel.panel.get().queueProblem.has_value(); }));
  auto shown = panel.panel.get();
  EXPECT_EQ(shown.stateLine, "Waiting until the queue can be saved");
  EXPECT_EQ(shown.stateTone, Tone::straw);
  EXPECT_EQ(shown.queueProblem,
            (MenuBarPanelModel::NoteRow{
                "exclamationmark.circle", "Could not save the queue",
                saved.string() + " is a folder, not a file. Trov tries again every few seconds."}));
  // With the queue held, no upload may have been begun at the service, since it could not be
  // recorded.
  EXPECT_TRUE(rig.api->callsStartingWith("begin").empty());

  std::filesystem::remove_all(saved);
  // Long enough for the retry the note promises "every few seconds". Nothing tells the model that
  // the folder is gone; it finds out by trying again.
  rig.queue.advance(std::chrono::seconds(5));
  ASSERT_TRUE(rig.queue.runUntil([&] { return !panel.panel.get().queueProblem; }));
  EXPECT_NE(panel.panel.get().stateLine, "Waiting until the queue can be saved");
  // The file put in before the trouble still has to go out, without being added a second time.
  ASSERT_TRUE(rig.runUntilFinished());
  EXPECT_TRUE(std::filesystem::is_regular_file(saved));
}

TEST(MenuBarPanelModel, AFullDiskThatStopsTheQueueBeingSavedNeedsALookWhileItLasts) {
  test::DropRig rig;
  rig.bundle.install();  // the application's folder is the bundle's
  const auto saved = QueueStore::defaultPath(rig.folders);
  std::filesystem::create_directories(saved.parent_path());
  // Mounted over the folder of the saved queue before the model starts, so that its saves land on
  // the small disk. The folder must exist by then.
  auto disk = test::SmallFileSystem::mountOn(saved.parent_path(), 256 * 1024);
  // Mounting is not possible on every machine; the test is then skipped with the reason and not
  // failed.
  if (!disk) GTEST_SKIP() << test::SmallFileSystem::whyNot();
  auto& model = rig.start();
  MenuBarPanelModel panel(menuBarPanelPorts(model));
  // Filled after the start, so that starting up has room and only the saving of the new queue
  // fails.
  disk->fill();
  rig.putIn({rig.home.write("shoot/a.jpg", "abcd")}, "Shoot");
  rig.queue.advance(std::chrono::seconds(2));
  ASSERT_TRUE(rig.queue.runUntil([&] { return panel.panel.get().queueProblem.has_value(); }));
  const auto shown = panel.panel.get();
  EXPECT_EQ(shown.queueProblem->name, "Could not save the queue");
  // Only the end is compared, as the system's own words for a full disk stand there and what comes
  // before them is not at issue.
  EXPECT_TRUE(shown.queueProblem->reason.ends_with(
      "No space left on device. Trov tries again every few seconds."))
      << shown.queueProblem->reason;
  // A full disk passes: nothing is held for it.
  EXPECT_FALSE(model.engine().hold.get());

  disk->release();
  rig.queue.advance(std::chrono::seconds(5));
  ASSERT_TRUE(rig.queue.runUntil([&] { return !panel.panel.get().queueProblem; }));
  // Reads the queue back from disk: a file cut short by the full disk would exist but need not
  // load.
  EXPECT_TRUE(QueueStore(saved).load().has_value());
}

// A check made while signed out asked the trov nothing: signed in, the
// panel does not take it for a trov that does not answer.
TEST(MenuBarPanelModel, ACheckThatAskedNothingIsNoTrovThatDoesNotAnswer) {
  test::ModelRig rig;
  // Stays in force for the whole test, so a check made after signing in gets the same answer.
  rig.api->onWhoami = [](std::stop_token) -> WhoAmI { throw TrovAPIError::notConnected(); };
  auto& model = rig.start();
  model.checkServer();
  rig.waitForCheck();
  // Makes sure a problem really was recorded; otherwise the last line would pass without testing
  // anything.
  ASSERT_TRUE(model.serverCheck.get() && model.serverCheck.get()->problem);
  // With the mount healthy, the failed check is the one thing that could keep the line from
  // reading "Up to date".
  rig.finder->state.set(FinderMount::State::on("/home/sam/Trov"));
  model.setConnected(true);
  rig.waitForCheck();
  // Built last, so it has to judge the problem already recorded in the model and not a change it
  // saw happen.
  MenuBarPanelModel panel(menuBarPanelPorts(model));
  EXPECT_EQ(panel.panel.get().stateLine, "Up to date");
}
