// The model's look at the file manager's side every 60 s and on wake, and
// the connection it offers the extensions.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "ModelRig.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

// Who asked what, in order, from the checks' worker threads.
struct CheckSteps {
  void add(const std::string& step) {
    std::lock_guard lock(mutex);
    steps.push_back(step);
  }
  // Hands back a copy made under the lock, so the caller can go through it while a late check is
  // still adding steps.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return steps;
  }
  std::mutex mutex;
  std::vector<std::string> steps;
};

}  // namespace

// The order is read from the signal count noted inside each step: "server check after 0" followed
// by "adoption after 0" means that no signal had gone out when either question was asked, and the
// rise by one afterwards is the signal that came last. Both triggers run through the same body, so
// the timer and the wake event are held to one sequence.
TEST(AppModelFinderCheck, ChecksTheServerThenAdoptsThenSignalsEachAfterTheOther) {
  enum class Trigger { minute, wake };
  for (const Trigger trigger : {Trigger::minute, Trigger::wake}) {
    SCOPED_TRACE(trigger == Trigger::minute ? "every 60 s" : "on wake");
    test::ModelRig rig;
    auto settings = AppSettings::defaults("Desk");
    settings.serverURL = "https://trov.example";
    settings.clientName = "Example Films";
    rig.storeSettings(settings);
    CheckSteps steps;
    auto checker = std::make_shared<test::ScriptedAPI>();
    // Two scripted APIs tell the questions apart: whoami on the rig's own is the server check,
    // whoami on this one is the adoption trying out the shared token.
    rig.clientFor = [&](const test::ModelRig::MadeClient&) -> std::shared_ptr<TrovAPI> {
      return rig.clients.size() == 1 ? nullptr : checker;
    };
    // Each step notes how many signals had gone out before it.
    rig.api->onWhoami = [&](std::stop_token) -> WhoAmI {
      steps.add("server check after " + std::to_string(rig.finder->changesSignalled));
      // This check fails, and the adoption has to follow all the same.
      throw TrovAPIError::notConnected();
    };
    checker->onWhoami = [&](std::stop_token) {
      steps.add("adoption after " + std::to_string(rig.finder->changesSignalled));
      return test::sam();
    };
    auto& model = rig.start();  // signed out; the Finder part has no sign-in yet
    rig.queue.runUntilIdle();
    // Without a token or a shared connection the start asks nobody anything, so whatever is noted
    // from here on comes from the trigger.
    ASSERT_TRUE(steps.all().empty());
    ASSERT_FALSE(model.isConnected());

    // Written after the start, so the sign-in can only be found by the check that the trigger sets
    // off.
    ASSERT_TRUE(SharedStore::write(SharedConnection{.server = "https://trov.example",
                                                    .token = "shared-token",
                                                    .clientName = "Example Films",
                                                    .rootPath = {},
                                                    .folders = {}},
                                   rig.groupFolder()));
    rig.finder->disconnectedReason.set("the trov is not accepting this Mac at the moment");
    const int signalled = rig.finder->changesSignalled;
    // Only the minute case moves the clock; on wake the 60 s have not passed, so the event alone
    // must start the check.
    if (trigger == Trigger::minute)
      rig.queue.advance(toDuration(60s));
    else
      rig.events.fire(AppEvents::Kind::didWake);
    ASSERT_TRUE(rig.queue.runUntil([&] { return rig.finder->changesSignalled > signalled; }));
    rig.queue.runUntilIdle();
    // (The adopted sign-in is checked once more afterwards, on its own.)
    const auto seen = steps.all();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
              (std::vector<std::string>{"server check after 0", "adoption after 0"}));
    // One trigger gives one signal: the later check of the adopted sign-in must not add another.
    EXPECT_EQ(rig.finder->changesSignalled, signalled + 1);
    EXPECT_TRUE(model.isConnected());
  }
}

TEST(AppModelFinderCheck, AsksOnlyWhatTheStateCallsForAndNothingWhileQuitting) {
  struct Case {
    std::string name;
    bool finderOn;
    bool disconnected;
    bool pausedByTrov;
    int serverChecks;
    int signals;
  };
  const Case cases[] = {
      {"signed in, nothing wrong, the file manager off", false, false, false, 0, 0},
      {"signed in, nothing wrong", true, false, false, 0, 1},
      {"the trov marked unreachable", true, true, false, 1, 1},
      {"the queue paused by the trov", true, false, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ModelRig rig;
    auto settings = AppSettings::defaults("Desk");
    settings.finderOn = c.finderOn;
    settings.finderChosen = true;
    rig.storeSettings(settings);
    rig.process.environment = {{"TROV_TOKEN", "device-token"}};
    rig.api->onWhoami = [](std::stop_token) { return test::sam(); };
    auto& model = rig.start();
    rig.waitForCheck();
    rig.queue.runUntilIdle();
    if (c.disconnected) rig.finder->disconnectedReason.set("unreachable");
    if (c.pausedByTrov) {
      model.engine().ensureJob("", "", "Example Films");
      model.engine().pauseBecauseTheTrovRefused("refused");
    }
    // Taken once the start's own check has finished; the asserts below use the difference, so what
    // the start asked and signalled does not count.
    const int checks = rig.api->whoamiCalls.load();
    const int signals = rig.finder->changesSignalled;

    rig.queue.advance(toDuration(60s));
    rig.queue.runUntil([&] { return !model.checkingServer.get(); });
    rig.queue.runUntilIdle();
    EXPECT_EQ(rig.api->whoamiCalls.load() - checks, c.serverChecks);
    EXPECT_EQ(rig.finder->changesSignalled - signals, c.signals);

    // Quitting: neither trigger starts a check.
    model.quit();
    rig.queue.runUntilIdle();
    rig.queue.advance(toDuration(60s));
    rig.events.fire(AppEvents::Kind::didWake);
    rig.queue.runUntilIdle();
    // Still measured from the baseline before the quit: the unreachable row must stay at 1 check
    // and 1 signal after another minute and a wake, where a check let through would raise it.
    EXPECT_EQ(rig.api->whoamiCalls.load() - checks, c.serverChecks);
    EXPECT_EQ(rig.finder->changesSignalled - signals, c.signals);
  }
}

TEST(AppModelFinderCheck, TheConnectionOfferedToTheExtensions) {
  struct Case {
    std::string name;
    std::string clientName;
    // No value stands for all folders, and it must reach the extensions still without a value.
    std::optional<std::vector<std::string>> folders;
    bool signedIn;
    std::string expectedName;
  };
  const Case cases[] = {
      {"the settings' name and folders", "Example Films", std::vector<std::string>{"A", "B"}, true,
       "Example Films"},
      {"no name: Trov; no folders: all", "", std::nullopt, true, "Trov"},
      {"signed out: none", "Example Films", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ModelRig rig;
    auto settings = AppSettings::defaults("Desk");
    settings.serverURL = "https://trov.example";
    settings.clientName = c.clientName;
    settings.finderFolders = c.folders;
    rig.storeSettings(settings);
    if (c.signedIn) rig.process.environment = {{"TROV_TOKEN", "device-token"}};
    auto& model = rig.start();
    if (!c.signedIn) {
      // The server address and the name are in the settings here too, so it is the missing sign-in
      // that leaves nothing to offer.
      EXPECT_EQ(model.handOver().sharedConnection(), std::nullopt);
      continue;
    }
    // The whole value is compared. In the second row the empty client name comes out as "Trov",
    // the folders stay without a value, and the token is the one from the environment.
    EXPECT_EQ(model.handOver().sharedConnection(),
              (SharedConnection{.server = "https://trov.example",
                                .token = "device-token",
                                .clientName = c.expectedName,
                                .rootPath = "",
                                .rootID = 0,
                                .level = 0,
                                .folders = c.folders}));
    // Connected but with nothing in the token box: none.
    model.tokenBox()->set(std::nullopt);
    EXPECT_EQ(model.handOver().sharedConnection(), std::nullopt);
  }
}
