/*
 * Tests when diagnostics are sent, what a report carries and what is remembered afterwards. A
 * trigger asks whether a send is due, judged by the setting, the sign-in and the time of the last
 * send, and the report then takes each log from its stored cursor on. The last send time and the
 * cursors are stored only after a success, so a failed send can be repeated at once with the same
 * text. Most tests use a scripted API and a clock they move themselves; the last one sends to a
 * local service on a real queue thread.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovCore/Model/LogCursor.hpp"

namespace trov::test {
namespace {

using namespace std::chrono_literals;

// Keeps every report; fails while `failing` is set.
class SpyAPI : public ScriptedAPI {
 public:
  // The report is kept before the failure is thrown, so that a test can compare a failed report
  // with the one that follows it.
  void sendDiagnostics(const DiagnosticsReport& report, std::stop_token) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(report);
    if (failing) throw TrovAPIError::transport("the network is down");
  }
  // Returns a copy, so the caller holds nothing that a running send could change.
  std::vector<DiagnosticsReport> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // Atomic because the test flips it while a send may read it on another thread.
  std::atomic<bool> failing{false};

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticsReport> reports_;
};

// The model exists only after start(), so diagnostics(), setProblems() and sends() must not be
// used earlier. Stored settings and lastSentAgo() can come before it.
struct DiagnosticsRig {
  ModelRig rig;
  std::shared_ptr<SpyAPI> spy = std::make_shared<SpyAPI>();

  explicit DiagnosticsRig(bool signedIn = true) {
    // The spy has to be in place before start(), which builds the model around the rig's API.
    rig.api = spy;
    if (signedIn) rig.process.environment["TROV_TOKEN"] = "secret-device-token";
  }
  AppModel& start() {
    AppModel& model = rig.start();
    rig.waitForCheck();
    return model;
  }
  Diagnostics& diagnostics() { return rig.model->diagnostics(); }
  std::size_t sent() const { return spy->reports().size(); }
  // Runs `trigger`; answers whether it started a send, once any send ended.
  bool sends(const std::function<void()>& trigger) {
    // With no send under way the wait ends at once and the count is unchanged, which gives false.
    // This relies on sending() being true by the time the trigger returns. A trigger that starts
    // two sends fails the check on the count.
    const auto before = sent();
    trigger();
    rig.queue.runUntil([&] { return !diagnostics().sending(); });
    EXPECT_LE(sent(), before + 1);
    return sent() > before;
  }
  void lastSentAgo(Seconds ago) {
    // A negative `ago` stores a time in the future.
    rig.defaults.set(Diagnostics::lastKey,
                     rig.clock.now() - std::chrono::duration_cast<Date::duration>(ago));
  }
  void setProblems(int count) {
    SyncSummary summary({});
    for (int i = 0; i < count; ++i) {
      auto op = SyncOp::make(SyncOp::Kind::upload, "Jobs/" + std::to_string(i) + ".mov", 1,
                             rig.clock.now());
      op.state = SyncOp::State::problem;
      // Odd numbers get a reason and even ones none, so that the snapshot shows both the given
      // text and the fallback.
      if (i % 2) op.reason = "too big";
      summary.problems.push_back(op);
    }
    rig.model->sync.set(summary);
  }
};

using Cursors = std::map<std::string, LogCursor>;

// The stored value is read without a check, so a send must have succeeded first.
Cursors storedCursors(const ModelRig& rig) {
  return json::decode<Cursors>(json::parse(*rig.defaults.data(Diagnostics::cursorsKey)));
}

// The gap is inclusive: exactly 60 s after the last send is enough, 59 s is not. A last send in
// the future counts as too recent, since -100 s is less than any gap.
TEST(Diagnostics, SendsOnlyWhenAllowedAndTheGapHasPassed) {
  struct Case {
    const char* name;
    bool off, signedIn;
    std::optional<double> lastAgo;  // none: never sent; negative: in the future
    double gap;
    bool sends;
  };
  const std::vector<Case> cases = {
      {"switched off", true, true, std::nullopt, 60, false},
      {"signed out", false, false, std::nullopt, 60, false},
      {"never sent", false, true, std::nullopt, 10'800, true},
      {"3 h less a second", false, true, 10'799, 10'800, false},
      {"3 h", false, true, 10'800, 10'800, true},
      {"30 min less a second", false, true, 1'799, 1'800, false},
      {"30 min", false, true, 1'800, 1'800, true},
      {"1 h less a second", false, true, 3'599, 3'600, false},
      {"1 h", false, true, 3'600, 3'600, true},
      {"59 s", false, true, 59, 60, false},
      {"60 s", false, true, 60, 60, true},
      {"in the future", false, true, -100, 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticsRig d(c.signedIn);
    AppSettings stored;
    stored.diagnosticsOff = c.off;
    d.rig.storeSettings(stored);
    if (c.lastAgo) d.lastSentAgo(Seconds(*c.lastAgo));
    d.start();
    EXPECT_EQ(d.sends([&] { d.diagnostics().sendIfDue(c.gap); }), c.sends);
  }
}

// The second call comes before the queue has run, when no send time is stored yet, so only the
// send under way can hold it back.
TEST(Diagnostics, TwoTriggersAtOnceStartOneSend) {
  DiagnosticsRig d;
  d.start();
  d.diagnostics().sendIfDue(60);
  d.diagnostics().sendIfDue(60);
  d.rig.queue.runUntil([&] { return !d.diagnostics().sending(); });
  EXPECT_EQ(d.sent(), 1u);
}

// The same last send is measured against different gaps: an hour for a wake and three hours for
// the regular ticks. The test follows one timeline, with sends at 90 s, 3,690 s and 15,300 s.
TEST(Diagnostics, TheScheduleChecksAfter90SecondsEvery15MinutesAndOnWake) {
  DiagnosticsRig d;
  d.start();
  d.rig.queue.advance(toDuration(89s));
  EXPECT_FALSE(d.diagnostics().sending());
  EXPECT_TRUE(d.sends([&] { d.rig.queue.advance(toDuration(1s)); })) << "first launch at 90 s";

  // 15-minute ticks at 900 s … 10,800 s: the send at 90 s is too recent.
  EXPECT_FALSE(d.sends([&] { d.rig.queue.advance(toDuration(3'500s)); }));
  EXPECT_FALSE(d.sends([&] { d.rig.events.fire(AppEvents::Kind::didWake); }))
      << "a wake 3,500 s after the last send";
  // The clock goes from 3,590 s to 3,690 s and passes the tick at 3,600 s. A send there would
  // leave the wake below too early, so its success also shows that the tick sent nothing.
  d.rig.queue.advance(toDuration(100s));
  EXPECT_TRUE(d.sends([&] { d.rig.events.fire(AppEvents::Kind::didWake); }))
      << "a wake an hour after the last send";
  // Sent at 3,690 s: the tick at 14,400 s is 10,710 s later, too soon; the
  // one at 15,300 s sends.
  EXPECT_FALSE(d.sends([&] { d.rig.queue.advance(toDuration(15'299s - 3'690s)); }));
  EXPECT_TRUE(d.sends([&] { d.rig.queue.advance(toDuration(1s)); }));
}

// The first call only notes the number of problems, and later calls compare with the last number
// noted. A change is logged even when the minute between sends holds the report back.
TEST(Diagnostics, StuckChangesAreWatchedAndToldWithAMinuteBetweenSends) {
  DiagnosticsRig d;
  AppModel& model = d.start();
  auto stuckLines = [&] {
    std::vector<std::string> out;
    for (const auto& line : d.rig.logLines())
      if (line.starts_with("Stuck changes")) out.push_back(line);
    return out;
  };
  d.setProblems(2);
  EXPECT_FALSE(d.sends([&] { d.diagnostics().sendIfProblemsChanged(); })) << "only records";
  EXPECT_TRUE(stuckLines().empty());

  d.setProblems(0);
  // Half a minute is too short, so the change from 2 to 0 is logged but not sent.
  d.lastSentAgo(30s);
  EXPECT_FALSE(d.sends([&] { d.diagnostics().sendIfProblemsChanged(); }));
  EXPECT_EQ(stuckLines(),
            (std::vector<std::string>{"Stuck changes went from 2 to 0; telling the trov"}));

  // Switched off: the count is not updated.
  model.changeSettings([](AppSettings& s) { s.diagnosticsOff = true; });
  // Had this call noted the 3 while switched off, the call after switching on again would see no
  // change and send nothing.
  d.setProblems(3);
  d.diagnostics().sendIfProblemsChanged();
  EXPECT_EQ(stuckLines().size(), 1u);
  model.changeSettings([](AppSettings& s) { s.diagnosticsOff = false; });
  d.lastSentAgo(60s);
  EXPECT_TRUE(d.sends([&] { d.diagnostics().sendIfProblemsChanged(); }));
  EXPECT_EQ(stuckLines().back(), "Stuck changes went from 0 to 3; telling the trov");
  EXPECT_FALSE(d.sends([&] { d.diagnostics().sendIfProblemsChanged(); })) << "no change";
}

TEST(Diagnostics, AFailedSendMovesNoCursorAndTheNextCarriesTheSameText) {
  DiagnosticsRig d;
  AppModel& model = d.start();
  const auto updater = d.rig.home.write("updater.log", "updated\n");
  d.diagnostics().updaterLogPath = updater;
  // The folder for the extensions' log exists but is empty: the finder then gets a cursor but no
  // entry in the report.
  std::filesystem::create_directories(d.rig.groupFolder());
  model.log().write("saw secret-device-token here");

  d.spy->failing = true;
  EXPECT_TRUE(d.sends([&] { d.diagnostics().sendIfDue(60); }));
  // With no send time stored, the next attempt is not held back by the gap, even though the clock
  // has not moved.
  EXPECT_FALSE(d.rig.defaults.value(Diagnostics::cursorsKey));
  EXPECT_FALSE(d.rig.defaults.value(Diagnostics::lastKey));
  EXPECT_EQ(d.rig.logLines().back(),
            "Could not send diagnostics to the trov: " +
                AppModel::plainly(TrovAPIError::transport("the network is down")));
  const auto failed = d.spy->reports().back();
  EXPECT_EQ(failed.logs.count("finder"), 0u) << "the extensions wrote nothing";

  d.spy->failing = false;
  EXPECT_TRUE(d.sends([&] { d.diagnostics().sendIfDue(60); }));
  const auto good = d.spy->reports().back();
  // The app's cursor stayed where it was, so the second report begins with the whole text of the
  // first and adds the line about the failure.
  EXPECT_TRUE(good.logs.at("app").starts_with(failed.logs.at("app")));
  EXPECT_NE(good.logs.at("app").find("Could not send diagnostics"), std::string::npos);
  EXPECT_EQ(good.logs.at("app").find("secret-device-token"), std::string::npos);
  EXPECT_EQ(good.logs.at("updater"), "updated\n");
  EXPECT_EQ(d.rig.defaults.date(Diagnostics::lastKey), d.rig.clock.now());
  const auto cursors = storedCursors(d.rig);
  EXPECT_EQ(cursors.size(), 3u) << "app, finder and updater";
  // "updated\n" is 8 bytes long, so the cursor stands at the end of the file.
  EXPECT_EQ(cursors.at("updater").offset, 8u);

  // Nothing new: no entries, the same cursors stored again.
  d.rig.clock.advance(61s);
  // 61 s is past the gap, so a report goes out even with nothing new. The empty logs also show
  // that a successful send writes no line of its own to the app's log.
  EXPECT_TRUE(d.sends([&] { d.diagnostics().sendIfDue(60); }));
  EXPECT_TRUE(d.spy->reports().back().logs.empty());
  EXPECT_EQ(storedCursors(d.rig), cursors);
}

// Permissions without a state are reported as "checking", so the map has its five keys whatever is
// known.
TEST(Diagnostics, TheSnapshot) {
  DiagnosticsRig d;
  d.rig.volumeCapacityOf = [](const std::filesystem::path&) {
    return std::optional<VolumeCapacity>(VolumeCapacity{.total = 100, .available = 42});
  };
  AppModel& model = d.start();
  d.rig.permissions->states.set({{Permission::finder, PermissionState::on},
                                 {Permission::drives, PermissionState::whenPlugged}});
  // 600 is more than the 500 reasons a snapshot carries: the list is cut, but the count stays at
  // 600. Number 0 has no reason and reads "stuck"; number 499 is odd and keeps "too big".
  d.setProblems(600);
  LANNode node;
  node.name = "Edit bay";
  model.lanNodes.set({node});
  d.rig.updater->state = "ready(4.3)";

  const auto s = d.diagnostics().snapshot(model);
  const std::map<std::string, std::string> permissions = {{"finder", "on"},
                                                          {"network", "checking"},
                                                          {"notifications", "checking"},
                                                          {"login", "checking"},
                                                          {"drives", "whenPlugged"}};
  EXPECT_EQ(s.permissions, permissions);
  // A network row that cannot look at all goes to the trov as one of its
  // five values.
  d.rig.permissions->states.set({{Permission::network, PermissionState::unavailable}});
  EXPECT_EQ(d.diagnostics().snapshot(model).permissions.at("network"), "off");
  EXPECT_EQ(s.queued, 0);
  EXPECT_EQ(s.problems, 600);
  ASSERT_EQ(s.problem_reasons.size(), 500u);
  EXPECT_EQ(s.problem_reasons[0], "Jobs/0.mov: stuck");
  EXPECT_EQ(s.problem_reasons[499], "Jobs/499.mov: too big");
  EXPECT_EQ(s.waiting, 0);
  EXPECT_EQ(s.free_bytes, 42);
  EXPECT_EQ(s.lan_nodes, 1);
  EXPECT_EQ(s.updater, "ready(4.3)");

  using State = FinderMount::State;
  // The state off() appears twice because the setting decides its wording: wanted but off is a
  // fault to report, unwanted is a choice.
  const std::vector<std::tuple<State, bool, std::string>> finder = {
      {State::on(std::nullopt), true, "on"},
      {State::failed("no FUSE"), true, "failed: no FUSE"},
      {State::off(), true, "off (should be on)"},
      {State::off(), false, "off by choice"},
      {State::working(), true, "setting up"},
      {State::needsPermission(), true, "switched off in System Settings"},
  };
  for (const auto& [state, on, text] : finder) {
    model.changeSettings([on = on](AppSettings& s) { s.finderOn = on; });
    d.rig.finder->state.set(state);
    EXPECT_EQ(d.diagnostics().snapshot(model).finder, text);
  }

  TransferEngine::Overall overall;
  // Queued is the total less the settled files: 10 - 4 = 6. With more settled than the total, 2 -
  // 3 would be negative and is reported as 0.
  for (const auto& [total, settled, queued] :
       std::vector<std::tuple<int, int, int>>{{10, 4, 6}, {2, 3, 0}}) {
    overall.filesTotal = total;
    overall.filesVerified = settled;
    EXPECT_EQ(Diagnostics::queuedFiles(overall), queued);
  }
}

// Here the report really travels to a service, and the model lives on a queue with its own thread.
// It is therefore created, used and destroyed through onQueue.
TEST(Diagnostics, AReportReachesTheLocalTrovWithTheLogCutToItsNewestPart) {
  LocalTrovService trov;
  ModelRig rig;
  rig.bundle.install();  // the log's folder is named after the bundle
  std::string big;
  // Larger than the cap, so the report has to drop the older part of the log. The file is written
  // before the model exists, so the model finds it as an existing log.
  for (int i = 0; big.size() < 1'600'000; ++i) big += "line " + std::to_string(i) + "\n";
  const auto logFile = TransferLog::defaultPath(rig.folders);
  std::filesystem::create_directories(logFile.parent_path());
  writeFileAtomically(logFile, big);
  rig.network.set(PathStatus::satisfied);
  rig.process.environment = {{"TROV_SERVER", trov.baseURL()}, {"TROV_TOKEN", trov.token()}};
  ThreadMainQueue queue;
  AppEnv real = rig.realEnv(queue);
  std::unique_ptr<AppModel> model;
  onQueue(queue, [&] {
    model = std::make_unique<AppModel>(real);
    model->diagnostics().sendIfDue(60);
    return true;
  });
  const auto reports = trov.dataFolder() / "diagnostics";
  const auto saved = [&]() -> std::optional<std::string> {
    // The folder may not exist until the report arrives. With an error code the iterator is then
    // simply empty instead of throwing, and the caller tries again.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(reports, ec))
      return readFile(entry.path());
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return saved().has_value(); }));
  // The file can appear before the app has handled the answer. The stored send time shows that the
  // send is over on this side too, so the model can be taken down.
  ASSERT_TRUE(eventually([&] {
    return onQueue(queue, [&] { return rig.defaults.date(Diagnostics::lastKey).has_value(); });
  }));
  const auto text = *saved();
  const auto report = json::parse(text);
  const auto app = report.at("logs").at("app").get<std::string>();
  EXPECT_LE(app.size(), Diagnostics::logCap);
  // The cut moves on to the next line break, which costs less than one line; the lines here are
  // far shorter than 100 bytes.
  EXPECT_GT(app.size(), Diagnostics::logCap - 100);
  EXPECT_TRUE(app.starts_with("line ")) << "starts after a line break";
  EXPECT_TRUE(report.at("snapshot").contains("finder"));
  EXPECT_EQ(report.at("os_version"), rig.process.osVersion);
  EXPECT_EQ(text.find(trov.token()), std::string::npos);
  // Left to the end of the scope, the model would be destroyed on the test's thread instead of the
  // queue's.
  onQueue(queue, [&] {
    model.reset();
    return true;
  });
}

}  // namespace
}  // namespace trov::test
