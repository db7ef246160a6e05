/*
 * These tests refuse the computer's token in different ways and check what the model keeps, undoes
 * or says afterwards. A refusal goes in through the session's confirmSignOut, which may ask the
 * service a second time through a client of its own, and the answer decides between going on,
 * signing out and changing nothing. The scripted answers, environment and keychain have to be in
 * place before start(), and the queue has to be run before results are read. Results are taken
 * from the log, the keychain, the engine, the notifications and the mount plans.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "ModelRig.hpp"
#include "Platform/Files.hpp"
#include "TrovCore/Model/Keychain.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

using namespace trov;

namespace {

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Signed in with a keychain token and a queue the trov has paused; the
// second question goes to `asked`, every other client being the rig's.
struct RefusalRig {
  RefusalRig() {
    auto settings = AppSettings::defaults("Desk");
    settings.serverURL = "https://trov.example";
    settings.clientName = "Example Films";
    rig.storeSettings(settings);
    rig.bundle.install();  // the keychain's service is the bundle's identifier
    rig.secrets.put(Keychain::service(), Keychain::account, "device-token");
    rig.api->onWhoami = [](std::stop_token) { return test::sam(); };
    // The new client is already counted in rig.clients when this runs, so the first one sees a
    // size of 1 and each later one gets `asked`. The lambda holds `this`, so a RefusalRig must
    // stay where it was built.
    rig.clientFor = [this](const test::ModelRig::MadeClient&) -> std::shared_ptr<TrovAPI> {
      if (rig.clients.size() == 1) return nullptr;  // the model's own
      return asked;
    };
  }
  // The start-up check has to finish before the pause is set. Otherwise its good answer could
  // arrive later and be mistaken for the answer to the refusal under test.
  AppModel& start() {
    auto& model = rig.start();
    rig.waitForCheck();
    model.engine().ensureJob("", "", "Example Films");
    model.engine().pauseBecauseTheTrovRefused("refused");
    return model;
  }
  // Returns void because ASSERT_TRUE needs that. A failed assertion leaves only this helper, and
  // the calling test goes on.
  void confirm(const RefusedToken& refused) {
    bool done = false;
    rig.model->session().confirmSignOut(refused, "the upload queue", [&] { done = true; });
    ASSERT_TRUE(rig.queue.runUntil([&] { return done; }));
    // The callback may come before the work that the outcome queued, so the rest is run before
    // anyone looks at the results.
    rig.queue.runUntilIdle();
  }

  test::ModelRig rig;
  std::shared_ptr<test::ScriptedAPI> asked = std::make_shared<test::ScriptedAPI>();
};

}  // namespace

TEST(AppModelSignOut, ARefusalSignsOutOnlyWhenTheServiceRefusesTwiceWithItsOwnCode) {
  // With unreachable the second question is not asked at all. The other three follow from its
  // answer: a normal one resumes, a refusal with the service's own code signs out, and any other
  // failure leaves things as they are.
  enum class Outcome { unreachable, resumed, signedOut, unchanged };
  struct Case {
    std::string name;
    std::optional<std::string> code;
    std::function<WhoAmI()> second;  // none: not asked
    Outcome outcome;
    std::string logged;
  };
  // The one code that counts as the service's own here; TROV-4003 is treated like no code at all.
  // The case lambdas refer to this string, so it has to be declared before them.
  const std::string own = "TROV-4100";
  const Case cases[] = {
      {"no code",
       std::nullopt,
       {},
       Outcome::unreachable,
       "A refused token on the upload queue without the trov's own code; keeping everything and "
       "marking the trov unreachable"},
      {"another code",
       "TROV-4003",
       {},
       Outcome::unreachable,
       "A refused token on the upload queue without the trov's own code; keeping everything and "
       "marking the trov unreachable"},
      {"answered", own, [] { return test::sam(); }, Outcome::resumed,
       "The trov refused this computer on the upload queue, then answered over its own address; "
       "staying signed in"},
      {"refused again", own,
       [&]() -> WhoAmI { throw TrovAPIError::unauthorized(std::nullopt, own); }, Outcome::signedOut,
       "Signed out by the trov: This computer is no longer signed in to Trov."},
      {"refused again without the code", own,
       []() -> WhoAmI { throw TrovAPIError::unauthorized("no"); }, Outcome::unchanged,
       "The trov refused this computer on the upload queue, but its own address answered "
       "differently; nothing was changed"},
      {"server error", own, []() -> WhoAmI { throw TrovAPIError::server(500); }, Outcome::unchanged,
       "The trov refused this computer on the upload queue, but its own address answered "
       "differently; nothing was changed"},
      {"not a service error", own, []() -> WhoAmI { throw std::runtime_error("odd"); },
       Outcome::unchanged,
       "The trov refused this computer on the upload queue and could not be asked again; nothing "
       "was "
       "changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalRig r;
    std::optional<std::string> tokenAsked;
    if (c.second)
      r.asked->onWhoami = [f = c.second, &r, &tokenAsked](std::stop_token) {
        // Read while the question is being asked, so it shows the token that the question carried
        // and not what a sign-out leaves behind.
        tokenAsked = r.rig.clients.back().token();
        return f();
      };
    auto& model = r.start();
    // Plans applied up to here belong to start-up. Only those from this index on are compared
    // below.
    const auto applied = r.rig.finder->applied.size();
    // Neither this refusal nor the second one in "refused again" brings a text, so the sign-out is
    // expected to show the general sentence.
    r.confirm(RefusedToken{std::nullopt, c.code});

    const auto lines = r.rig.logLines();
    const bool signedOut = c.outcome == Outcome::signedOut;
    EXPECT_TRUE(contains(lines, c.logged));
    EXPECT_EQ(r.asked->whoamiCalls.load(), c.second ? 1 : 0);
    if (c.second) {
      // Asked with the same token, past every office-network node.
      ASSERT_EQ(r.rig.clients.size(), 2u);
      EXPECT_EQ(r.rig.clients[1].url, "https://trov.example");
      EXPECT_EQ(tokenAsked, "device-token");
      EXPECT_TRUE(r.rig.clients[1].lan->all().empty());
      // Compares the two objects, not their contents: the model's own node list could be empty too
      // and would pass the line above.
      EXPECT_NE(r.rig.clients[1].lan, model.lan());
    }
    // Even the unreachable outcome keeps the connection and the stored token; only a confirmed
    // sign-out gives them up.
    EXPECT_EQ(model.isConnected(), !signedOut);
    EXPECT_EQ(Keychain(r.rig.secrets).read().has_value(), !signedOut);
    // A sign-out leaves the trov's pause in place as well. It is lifted only when the second
    // question is answered.
    EXPECT_EQ(model.engine().pausedByTrov(), c.outcome != Outcome::resumed);
    EXPECT_EQ(contains(lines, "The trov is taking this computer again; the queue is sending"),
              c.outcome == Outcome::resumed);
    const auto posted = [&](const std::string& title) {
      return std::count_if(r.rig.notifier.posted.begin(), r.rig.notifier.posted.end(),
                           [&](const UserNotification& n) { return n.title == title; });
    };
    EXPECT_EQ(posted("Trov is signed out"), signedOut ? 1 : 0);
    EXPECT_EQ(posted("Trov is sending again"), c.outcome == Outcome::resumed ? 1 : 0);

    // Copies out just the plans, so that each comparison below fixes their number as well as their
    // content: one plan too many fails it.
    const std::vector<MountPlan> plans = [&] {
      std::vector<MountPlan> out;
      for (auto i = applied; i < r.rig.finder->applied.size(); ++i)
        out.push_back(r.rig.finder->applied[i].plan);
      return out;
    }();
    switch (c.outcome) {
      case Outcome::unreachable:
        EXPECT_EQ(plans, std::vector<MountPlan>{MountPlan::disconnect(
                             "the trov is not accepting this computer at the moment")});
        break;
      case Outcome::resumed:
        EXPECT_EQ(r.rig.finder->reachableAsked, 2);  // the start-up check's, then this one
        // Going on needs no new mount plan, only the reachability question counted above.
        EXPECT_TRUE(plans.empty());
        break;
      case Outcome::signedOut:
        EXPECT_EQ(plans, std::vector<MountPlan>{MountPlan::takeAway()});
        EXPECT_EQ(model.connectError.get(), "This computer is no longer signed in to Trov.");
        EXPECT_TRUE(model.showConnect.get());
        EXPECT_EQ(r.rig.windows.settingsOpened, 1);
        break;
      case Outcome::unchanged:
        // Without a clear answer the mounts stay, and the person is shown no error.
        EXPECT_TRUE(plans.empty());
        EXPECT_EQ(model.connectError.get(), std::nullopt);
        break;
    }
  }
}

TEST(AppModelSignOut, AQueueOnlyThePersonPausedStaysPaused) {
  RefusalRig r;
  auto& model = r.start();
  model.engine().pause();
  // start() left the queue paused by the trov. This resume ends that pause, so the next one is the
  // person's alone, which the assertion confirms before the real check.
  model.engine().resume();
  model.engine().pause();
  ASSERT_FALSE(model.engine().pausedByTrov());
  // Called as if the trov had answered again: it may lift only a pause that the trov caused, and
  // must not log that the queue is sending.
  model.session().sendAgainIfTheTrovHadStoppedUs();
  EXPECT_TRUE(model.engine().isPaused());
  EXPECT_FALSE(
      contains(r.rig.logLines(), "The trov is taking this computer again; the queue is sending"));
}

TEST(AppModelSignOut, ASignOutForgetsWhatTheTrovGaveThisComputer) {
  RefusalRig r;
  auto& model = r.start();
  const auto group = r.rig.groupFolder();
  std::filesystem::create_directories(group);
  // Each thing the sign-out has to clear is filled first, here and below; otherwise the checks for
  // emptiness would pass without any clearing.
  writeFileAtomically(group / "anchors.json", "{}");
  ActivityEntry sent;
  sent.id = Uuid::random();
  sent.at = r.rig.clock.now();
  sent.text = "Sent";
  sent.kind = "sent";
  ASSERT_TRUE(SharedActivity::append(sent, group));
  model.availableTags.set(std::vector<std::string>{"Rushes"});
  model.session().signInWithBrowser();  // a browser sign-in under way ends too

  model.session().signedOut("Your access was removed.", true);
  EXPECT_FALSE(std::filesystem::exists(group / "anchors.json"));
  EXPECT_TRUE(SharedActivity::read(group).empty());
  EXPECT_TRUE(model.activity.get().empty());
  EXPECT_EQ(model.availableTags.get(), std::nullopt);
  EXPECT_EQ(model.signIn.get(), AppModel::SignInState::idle());
  EXPECT_EQ(model.connectError.get(), "Your access was removed.");
  EXPECT_EQ(model.tokenBox()->token(), std::nullopt);
  // Who the computer was signed in as stays.
  EXPECT_EQ(model.settings().clientName, "Example Films");
}

TEST(AppModelSignOut, AnEnvironmentTokenOutlivesASignOutButNotADisconnect) {
  RefusalRig r;
  // Set before start(), since the model takes its token while starting.
  r.rig.process.environment["TROV_TOKEN"] = "env-token";
  auto& model = r.start();

  model.session().signedOut(std::nullopt, true);
  // The token in use came from the environment, so the sign-out leaves the keychain item alone and
  // the model stays connected.
  EXPECT_EQ(Keychain(r.rig.secrets).read(), "device-token");
  EXPECT_TRUE(model.isConnected());
  EXPECT_EQ(model.tokenBox()->token(), "env-token");

  model.session().disconnect();
  r.rig.queue.runUntilIdle();
  // A disconnect does remove the keychain item. The result must be missing, which is different
  // from a keychain that could not be read.
  EXPECT_EQ(Keychain(r.rig.secrets).readToken(), Keychain::TokenRead::missing());
  EXPECT_TRUE(model.isConnected());
  EXPECT_EQ(model.tokenBox()->token(), "env-token");
  // The queue has been paused since start(), and neither the sign-out nor the disconnect sets it
  // going.
  EXPECT_TRUE(model.engine().isPaused());
  // Unlike a sign-out, which keeps the client name, a disconnect empties the name and the address
  // in the stored settings.
  EXPECT_EQ(r.rig.storedSettings().clientName, "");
  EXPECT_EQ(r.rig.storedSettings().email, "");
  EXPECT_TRUE(contains(r.rig.logLines(), "Disconnected this computer from the trov"));
  EXPECT_EQ(r.rig.finder->applied.back().plan, MountPlan::takeAway());
}

// Every upload in flight reports the same refusal, and a check may meet it
// too: one second question, one answer for all of them, and none once the
// refusal has been answered.
TEST(AppModelSignOut, RefusalsThatArriveTogetherAreAskedAboutOnce) {
  const std::string own = "TROV-4100";
  for (const bool refusedAgain : {false, true}) {
    SCOPED_TRACE(refusedAgain ? "refused again" : "answered");
    RefusalRig r;
    r.asked->onWhoami = [&](std::stop_token) -> WhoAmI {
      if (refusedAgain) throw TrovAPIError::unauthorized(std::nullopt, own);
      return test::sam();
    };
    auto& model = r.start();
    int answered = 0;
    const RefusedToken refused{std::nullopt, own};
    // Five uploads and one check make six calls, all before the queue runs again, so they meet
    // while the first question is still open.
    for (int i = 0; i < 5; ++i)
      model.session().confirmSignOut(refused, "the upload queue", [&] { ++answered; });
    model.session().confirmSignOut(refused, "the tags check", [&] { ++answered; });
    ASSERT_TRUE(r.rig.queue.runUntil([&] { return answered == 6; }));
    r.rig.queue.runUntilIdle();

    // Late ones: the queue's, from an upload of the same moment once the
    // queue went on; a check's after the sign-out.
    model.handle(TransferEngine::SignedOut{refused});
    if (refusedAgain)
      model.session().confirmSignOut(refused, "the connection check", [&] { ++answered; });
    r.rig.queue.runUntilIdle();

    // Each caller gets its callback, even one that comes after the sign-out: 6 from the burst,
    // plus 1 for the late connection check. The event given to handle() has no callback to count.
    EXPECT_EQ(answered, refusedAgain ? 7 : 6);
    EXPECT_EQ(r.asked->whoamiCalls.load(), 1);
    const auto lines = r.rig.logLines();
    // Counts whole lines, so a second sign-out would show up as 2 even if it changed nothing else.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "Signed out by the trov: This computer is no longer signed in to Trov."),
              refusedAgain ? 1 : 0);
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The trov is taking this computer again; the queue is sending"),
              refusedAgain ? 0 : 1);
    const auto posted = [&](const std::string& title) {
      return std::count_if(r.rig.notifier.posted.begin(), r.rig.notifier.posted.end(),
                           [&](const UserNotification& n) { return n.title == title; });
    };
    EXPECT_EQ(posted("Trov is signed out"), refusedAgain ? 1 : 0);
    EXPECT_EQ(posted("Trov is sending again"), refusedAgain ? 0 : 1);
    EXPECT_EQ(r.rig.windows.settingsOpened, refusedAgain ? 1 : 0);
  }
}
