/*
 * Checks the text that copySupportDetails puts on the clipboard: a header about the app, device
 * and account, the sync counts, a line for each problem and each waiting operation, then the end
 * of the log. Each test prepares the bundle, process and stored settings before start(), then
 * overwrites the log file behind the model's back and compares the clipboard with the exact text
 * expected. Start-up writes to the log too, so the overwrite has to come after it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "TrovAppTests/App/ModelRig.hpp"

namespace trov::test {
namespace {

SyncOp op(SyncOp::Kind kind, const std::string& path, SyncOp::State state,
          std::optional<std::string> reason, Date touched) {
  SyncOp o = SyncOp::make(kind, path, 10, touched);
  o.state = state;
  o.reason = std::move(reason);
  return o;
}

// Truncating drops what start-up logged, and binary mode keeps bytes such as \xff as given. The
// temporary stream closes at the end of the statement, so the text is on disk before the caller
// copies the details.
void replaceLog(AppModel& model, const std::string& text) {
  std::ofstream(model.log().path(), std::ios::trunc | std::ios::binary) << text;
}

TEST(AppModelSupport, SignedOutWithNothingUnderWay) {
  ModelRig rig;
  rig.bundle.shortVersion.reset();
  rig.process.osVersion = "Debian GNU/Linux 12 (bookworm)";
  AppSettings stored;
  stored.deviceName = "Studio";
  stored.serverURL = "https://trov.example.com";
  rig.storeSettings(stored);
  AppModel& model = rig.start();

  struct Case {
    std::string log;
    std::string end;  // what follows "needing a look"
  };
  // The parts are joined by line feeds: the counts line, an empty line, no operations, an empty
  // line, the log. An empty log therefore still adds a third line feed, while an unreadable one
  // adds no part at all.
  const std::vector<Case> cases = {
      {"one\ntwo", "\n\n\none\ntwo"},
      {"one\n", "\n\n\none\n"},
      {"", "\n\n\n"},
      {"bad \xff\xfe bytes\n", "\n\n"},  // not UTF-8: the empty line stays last
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    replaceLog(model, c.log);
    model.housekeeping().copySupportDetails();
    EXPECT_EQ(rig.clipboard.text,
              "Trov dev on Studio, Debian GNU/Linux 12 (bookworm)\n"
              "Signed in as nobody to  at https://trov.example.com\n"
              "File manager: 0 sending, 0 waiting, 0 needing a look; its own log is " +
                  (model.log().path().parent_path() / "TrovFinder.log").string() + c.end);
  }
  std::filesystem::remove(model.log().path());
  model.housekeeping().copySupportDetails();
  EXPECT_TRUE(rig.clipboard.text->ends_with("TrovFinder.log\n\n")) << "a missing log";
}

TEST(AppModelSupport, ProblemsBeforeWaitingAndTheLast300PiecesOfTheLog) {
  ModelRig rig;
  rig.bundle.shortVersion = "4.2";
  rig.process.osVersion = "Debian GNU/Linux 12 (bookworm)";
  rig.process.environment["TROV_TOKEN"] = "secret-device-token";
  rig.process.environment["TROV_SERVER"] = "https://elsewhere.example.com";
  AppSettings stored;
  stored.deviceName = "Edit 3";
  stored.email = "sam@example.com";
  stored.clientName = "Example Films";
  stored.serverURL = "https://trov.example.com";
  rig.storeSettings(stored);
  AppModel& model = rig.start();
  rig.waitForCheck();  // its log line comes before the test's log

  const Date now = rig.clock.now();
  SyncSummary summary({});
  summary.sending = {op(SyncOp::Kind::upload, "Jobs/s.mov", SyncOp::State::sending, {}, now)};
  summary.waiting = {op(SyncOp::Kind::move, "Jobs/w.mov", SyncOp::State::waiting, "offline", now)};
  // Without a reason the brackets stay empty, as "()". The sending operation is counted but gets
  // no line of its own.
  summary.problems = {op(SyncOp::Kind::rename, "Jobs/p.mov", SyncOp::State::problem, {},
                         now - std::chrono::hours(1))};
  model.sync.set(summary);

  std::string log;
  for (int i = 1; i <= 1000; ++i) log += "line " + std::to_string(i) + "\n";
  // The device token from the environment must come out masked.
  log += "token secret-device-token\n";
  replaceLog(model, log);
  model.housekeeping().copySupportDetails();

  std::string expected =
      "Trov 4.2 on Edit 3, Debian GNU/Linux 12 (bookworm)\n"
      "Signed in as sam@example.com to Example Films at https://trov.example.com\n"
      "File manager: 1 sending, 1 waiting, 1 needing a look; its own log is " +
      (model.log().path().parent_path() / "TrovFinder.log").string() +
      "\n"
      "\n"
      "problem: rename Jobs/p.mov ()\n"
      "waiting: move Jobs/w.mov (offline)\n"
      "\n";
  // The log splits into 1,002 pieces: 1,000 numbered lines, the token line and the empty piece.
  // The last 300 begin at piece 1,002 - 300 + 1 = 703.
  for (int i = 703; i <= 1000; ++i) expected += "line " + std::to_string(i) + "\n";
  expected += "token [device token]\n";  // 299 lines and the empty piece after the last feed
  EXPECT_EQ(rig.clipboard.text, expected);
}

}  // namespace
}  // namespace trov::test
