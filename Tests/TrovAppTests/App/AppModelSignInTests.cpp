/*
 * Tests signing in by typed code, through the browser, and by taking over the sign-in the Finder
 * part already holds. The service is scripted, and a sleeper that skips its waits moves the rig's
 * clock, so the polls of a browser sign-in fall on exact virtual seconds. Scripts and stored
 * settings are put in place before the model starts or the sign-in begins, because workers read
 * them from then on. Results come back through the rig's queue, which a test runs until a
 * callback, a state or a log line shows the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ModelRig.hpp"
#include "Platform/Cancelled.hpp"
#include "TrovCore/Model/Keychain.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

using SignInState = AppModel::SignInState;

DeviceClaim granted() {
  return {"claimed-token", "Example Films", "sam@example.com"};
}

// Waits that end at once, each moving the rig's clock on by its length, so
// a worker's polling runs on an exact virtual timeline. Held, a wait lasts
// until its task is stopped.
class SkippingSleeper final : public Sleeper {
 public:
  explicit SkippingSleeper(ManualClock& clock) : clock_(clock) {}

  // Either skips the wait by moving the clock on, or, when held, stays until the stop token fires.
  // Both ways a stopped task leaves by throwing Cancelled, so the caller never goes on to its next
  // poll.
  void sleep(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    if (hold_) {
      // Counted and announced on the way in and again on the way out, so waitUntilHeld can watch
      // for a worker arriving (1) and for it having left (0).
      ++held_;
      changed_.notify_all();
      // The predicate is never true, so notifications do not end this wait; only a stop request
      // does.
      changed_.wait(lock, stop, [] { return false; });
      --held_;
      changed_.notify_all();
      throw Cancelled();
    }
    // The mutex guards only the hold flag and the count, so it is let go before the clock moves.
    lock.unlock();
    // A task already stopped must not move the clock, or the times of later polls would shift.
    if (stop.stop_requested()) throw Cancelled();
    clock_.advance(d);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Waits (in real time, bounded) until `count` waits are held.
  bool waitUntilHeld(int count) {
    // Waits for exactly this count, not for at least as many, which is what makes waiting for 0
    // possible. Returns false if ten seconds pass first.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return held_ == count; });
  }

 private:
  ManualClock& clock_;
  std::mutex mutex_;
  // The _any kind, because only that one can wait with a stop token.
  std::condition_variable_any changed_;
  bool hold_ = false;
  int held_ = 0;
};

// The service's side of sign-in, scripted: claims answer `claimAnswer`,
// a browser sign-in begins with `begin` and its polls take `polls` in turn,
// the last one repeating. Poll times are kept in seconds from the begin.
class SignInAPI final : public test::ScriptedAPI {
 public:
  explicit SignInAPI(const Clock& clock) : clock_(clock) {}

  // Keeps code and device name as one string, such as "ABCD1234 Desk", before answering, so a
  // claim that fails is recorded too. The answer runs with the mutex held and must not call
  // claims() or polledAt(), which would lock it again.
  DeviceClaim claim(const std::string& code, const std::string& deviceName,
                    std::stop_token) override {
    std::lock_guard lock(mutex_);
    claims_.push_back(code + " " + deviceName);
    return claimAnswer();
  }
  DeviceBegin beginDeviceSignIn(const std::string&, std::stop_token) override {
    std::lock_guard lock(mutex_);
    // Zero for the times in polledAt_: a poll one second after this is kept as 1.
    begunAt_ = clock_.monotonicNow();
    return begin;
  }
  // Records the time first, then picks the answer by the number of polls so far. With two answers
  // the third poll takes index min(3, 2) - 1 = 1, the last one again. The list must not be empty,
  // or at() throws.
  DevicePoll pollDeviceSignIn(const std::string& nonce, std::stop_token) override {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(nonce, begin.nonce);
    polledAt_.push_back(Seconds(clock_.monotonicNow() - begunAt_).count());
    const auto& next = polls.at(std::min(polledAt_.size(), polls.size()) - 1);
    return next();
  }

  // Returns a copy made under the lock, so the test can compare it while a worker is still adding.
  std::vector<std::string> claims() const {
    std::lock_guard lock(mutex_);
    return claims_;
  }
  std::vector<double> polledAt() const {
    std::lock_guard lock(mutex_);
    return polledAt_;
  }

  // These three are the script. Tests write them without the mutex, so they have to be set before
  // a sign-in starts.
  std::function<DeviceClaim()> claimAnswer = [] { return granted(); };
  DeviceBegin begin{"nonce-1", "https://trov.example/device/nonce-1", 600};
  std::vector<std::function<DevicePoll()>> polls{[] { return DevicePoll{DevicePoll::Pending{}}; }};

 private:
  const Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<std::string> claims_;
  MonoTime begunAt_{};
  std::vector<double> polledAt_;
};

// Makes a script entry that gives the same answer each time it is asked.
std::function<DevicePoll()> answer(DevicePoll poll) {
  return [poll] { return poll; };
}
// Makes a script entry that throws, as the real client would for an error from the service.
std::function<DevicePoll()> failing(TrovAPIError error) {
  return [error]() -> DevicePoll { throw error; };
}
const auto pending = answer({DevicePoll::Pending{}});
const auto slowDown = answer({DevicePoll::SlowDown{}});
const auto approved = answer({DevicePoll::Connected{granted(), "Desk"}});

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A rig whose service answers sign-in, signed out at start.
struct SignInRig {
  // The api and the sleeper are members declared after the rig, since both take its clock, so they
  // can only be hooked in here. This must happen before start() makes the model.
  SignInRig() {
    rig.api = api;
    rig.sleeper = &sleeper;
  }
  AppModel& start() {
    // The device name stored here is the one that goes out with a claim.
    rig.storeSettings(AppSettings::defaults("Desk"));
    return rig.start();
  }
  // Runs the queue until the browser sign-in is no longer waiting.
  void finishBrowserSignIn() {
    // To be called after signInWithBrowser, which sets the waiting state at once; earlier, this
    // would return without running anything.
    ASSERT_TRUE(
        rig.queue.runUntil([&] { return rig.model->signIn.get() != SignInState::waiting(); }));
  }

  test::ModelRig rig;
  SkippingSleeper sleeper{rig.clock};
  std::shared_ptr<SignInAPI> api = std::make_shared<SignInAPI>(rig.clock);
};

}  // namespace

TEST(AppModelSignIn, ACodeIsCleanedAndOnlyAWellFormedOneIsSent) {
  struct Case {
    std::string typed;
    std::optional<std::string> sent;
  };
  // Everything but letters and digits is dropped and the rest put in capitals; then exactly eight
  // must be left. " ab cd\t12.34 " passes with eight, while the others have six, nine and none.
  const Case cases[] = {
      {"abcd-1234", "ABCD1234"},    {" ab cd\t12.34 ", "ABCD1234"}, {"ABC 123", std::nullopt},
      {"abcd-12345", std::nullopt}, {"----", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    SignInRig s;
    auto& model = s.start();
    bool done = false;
    model.session().connect(c.typed, [&] { done = true; });
    // The callback also comes for a code that is turned down, so both outcomes can be waited for
    // in the same way.
    ASSERT_TRUE(s.rig.queue.runUntil([&] { return done; }));
    EXPECT_FALSE(model.connecting.get());
    if (c.sent) {
      // Compares the whole list, so a second claim would fail as well.
      EXPECT_EQ(s.api->claims(), std::vector<std::string>{*c.sent + " Desk"});
      EXPECT_EQ(model.connectError.get(), std::nullopt);
    } else {
      EXPECT_TRUE(s.api->claims().empty());
      EXPECT_EQ(model.connectError.get(), "Codes are 8 letters and numbers.");
      EXPECT_FALSE(model.isConnected());
    }
  }
}

TEST(AppModelSignIn, AClaimSignsInKeepsTheTokenAndOffersSetUpThreeSecondsLater) {
  SignInRig s;
  auto& model = s.start();
  ASSERT_FALSE(model.isConnected());
  ASSERT_TRUE(model.showConnect.get());

  bool done = false;
  model.session().connect("abcd-1234", [&] { done = true; });
  // Set before the queue has run, so the panel can show progress from the moment of the call.
  EXPECT_TRUE(model.connecting.get());
  ASSERT_TRUE(s.rig.queue.runUntil([&] { return done; }));

  EXPECT_EQ(Keychain(s.rig.secrets).read(), "claimed-token");
  // The keychain keeps the token for the next start, while the box is what requests read now. Both
  // must hold the new one.
  EXPECT_EQ(model.tokenBox()->token(), "claimed-token");
  EXPECT_TRUE(model.isConnected());
  EXPECT_FALSE(model.showConnect.get());
  EXPECT_EQ(s.rig.storedSettings().clientName, "Example Films");
  EXPECT_EQ(s.rig.storedSettings().email, "sam@example.com");
  ASSERT_TRUE(model.engine().job.get());
  EXPECT_EQ(model.engine().job.get()->clientName, "Example Films");
  EXPECT_TRUE(contains(s.rig.logLines(), "Connected as sam@example.com to Example Films"));
  // The Finder's plan may come after the callback, so the queue is run dry before looking for it.
  s.rig.queue.runUntilIdle();
  ASSERT_FALSE(s.rig.finder->applied.empty());
  EXPECT_EQ(s.rig.finder->applied.back().plan, MountPlan::bring());
  ASSERT_TRUE(s.rig.finder->applied.back().connection);
  EXPECT_EQ(s.rig.finder->applied.back().connection->token, "claimed-token");

  // Taken after the sign-in, so an offer made earlier does not count. Nothing more may come at 2.9
  // s, and exactly one at 3.0 s.
  const int offers = s.rig.permissions->setupOffers;
  s.rig.queue.advance(toDuration(2900ms));
  EXPECT_EQ(s.rig.permissions->setupOffers, offers);
  s.rig.queue.advance(toDuration(100ms));
  EXPECT_EQ(s.rig.permissions->setupOffers, offers + 1);
}

TEST(AppModelSignIn, AnEnvironmentTokenKeepsTheKeychainOutOfAClaim) {
  SignInRig s;
  s.rig.process.environment["TROV_TOKEN"] = "env-token";
  auto& model = s.start();
  bool done = false;
  model.session().connect("ABCD1234", [&] { done = true; });
  ASSERT_TRUE(s.rig.queue.runUntil([&] { return done; }));
  // With a token in the environment the claimed one is used for this run only: the box below holds
  // it, but the keychain has no entry.
  EXPECT_EQ(Keychain(s.rig.secrets).readToken(), Keychain::TokenRead::missing());
  EXPECT_EQ(model.tokenBox()->token(), "claimed-token");
}

TEST(AppModelSignIn, AFailedClaimOrKeychainShowsItsSentence) {
  struct Case {
    std::string name;
    std::function<DeviceClaim()> claim;
    bool keychainFails;
    std::string shown;
    bool connected;
  };
  // The first three fail at the claim and leave the computer signed out. In the last the claim
  // succeeds and only the storing fails, so the computer is connected and still shows a problem.
  const Case cases[] = {
      {"refused", []() -> DeviceClaim { throw TrovAPIError::unauthorized(); }, false,
       "The trov no longer accepts this computer. Sign in again.", false},
      {"service says",
       []() -> DeviceClaim { throw TrovAPIError::server(400, "That code was used"); }, false,
       "That code was used", false},
      {"not a service error", []() -> DeviceClaim { throw std::runtime_error("disk on fire"); },
       false, "disk on fire", false},
      {"keychain", [] { return granted(); }, true,
       "Connected, but the token could not be kept in the keychain: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRig s;
    s.api->claimAnswer = c.claim;
    // Makes the add to the secret store fail, so the token is granted but cannot be kept.
    if (c.keychainFails) s.rig.secrets.answer(MemorySecretStore::Op::add, secretStatus::io);
    auto& model = s.start();
    bool done = false;
    model.session().connect("ABCD1234", [&] { done = true; });
    ASSERT_TRUE(s.rig.queue.runUntil([&] { return done; }));
    ASSERT_TRUE(model.connectError.get());
    // Only the beginning is compared, because the keychain sentence goes on with a reason after
    // the colon.
    EXPECT_TRUE(model.connectError.get()->starts_with(c.shown)) << *model.connectError.get();
    EXPECT_EQ(model.isConnected(), c.connected);
    EXPECT_EQ(model.tokenBox()->token().has_value(), c.connected);
    EXPECT_FALSE(model.connecting.get());
  }
}

TEST(AppModelBrowserSignIn, EndsAsTheServiceAnswersOnItsPollingTimeline) {
  struct Case {
    std::string name;
    double expiresIn;
    std::vector<std::function<DevicePoll()>> polls;
    std::vector<double> polledAt;
    SignInState end;
    std::optional<std::string> logged;
  };
  // Polls start one second after the beginning and come every second. A slow-down lengthens the
  // gap by a second for good: told so at 2, the worker polls at 4 and 6. A lifetime of 0 still
  // gives ten seconds of polling, so the deadline has a lower bound. A 503 counts as a passing
  // failure and polling goes on, while a 400 ends the sign-in at once.
  const Case cases[] = {
      {"approved",
       600,
       {pending, approved},
       {1, 2},
       SignInState::idle(),
       "Connected as sam@example.com to Example Films"},
      {"refused",
       600,
       {pending, answer({DevicePoll::Refused{}})},
       {1, 2},
       SignInState::refused(),
       "Browser sign-in refused"},
      {"expired at the service",
       600,
       {answer({DevicePoll::Expired{}})},
       {1},
       SignInState::expired(),
       "Browser sign-in link expired"},
      {"undecided until the deadline",
       0,
       {pending},
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       SignInState::expired(),
       "Browser sign-in link expired"},
      {"slowed down",
       600,
       {pending, slowDown, pending, approved},
       {1, 2, 4, 6},
       SignInState::idle(),
       std::nullopt},
      {"503 is unreachable",
       600,
       {failing(TrovAPIError::server(503)), approved},
       {1, 2},
       SignInState::idle(),
       std::nullopt},
      {"400 fails",
       600,
       {failing(TrovAPIError::server(400))},
       {1},
       SignInState::failed("The trov answered 400."),
       std::nullopt},
      {"400 with words",
       600,
       {failing(TrovAPIError::server(400, "No such sign-in"))},
       {1},
       SignInState::failed("No such sign-in"),
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignInRig s;
    s.api->begin.expires_in = c.expiresIn;
    s.api->polls = c.polls;
    auto& model = s.start();
    // Left over from an earlier attempt; starting a new one must clear it at once.
    model.connectError.set("an older problem");
    model.session().signInWithBrowser();
    EXPECT_EQ(model.signIn.get(), SignInState::waiting());
    EXPECT_EQ(model.connectError.get(), std::nullopt);
    s.finishBrowserSignIn();

    EXPECT_EQ(model.signIn.get(), c.end);
    // The doubles can be compared exactly because the virtual clock moves by whole seconds only.
    EXPECT_EQ(s.api->polledAt(), c.polledAt);
    // The page is opened once, however many polls follow.
    EXPECT_EQ(s.rig.workspace.opened, std::vector<std::string>{s.api->begin.url});
    if (c.logged) {
      EXPECT_TRUE(contains(s.rig.logLines(), *c.logged));
    }
    // No case here is cancelled, so idle can only mean that the sign-in was approved.
    EXPECT_EQ(model.isConnected(), c.end == SignInState::idle());
  }
}

TEST(AppModelBrowserSignIn, OpensOnlyAWebPage) {
  struct Case {
    std::string url;
    bool opened;
  };
  const Case cases[] = {
      {"https://trov.example/device/nonce-1", true},
      {"http://127.0.0.1:8765/device/nonce-1", true},
      {"http://localhost:8765/device/nonce-1", true},
      {"http://[::1]:8765/device/nonce-1", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"http://trov.example/device/nonce-1", false},
      {"http://127.0.0.1.evil.example/device", false},
      {"ftp://trov.example/device", false},
      {"trov.example/device", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    SignInRig s;
    s.api->begin.url = c.url;
    // Approved at the first poll, so a page that does open ends as idle, apart from the failed
    // state of a refused address.
    s.api->polls = {approved};
    auto& model = s.start();
    model.session().signInWithBrowser();
    s.finishBrowserSignIn();
    if (c.opened) {
      EXPECT_EQ(s.rig.workspace.opened, std::vector<std::string>{c.url});
      EXPECT_EQ(model.signIn.get(), SignInState::idle());
    } else {
      EXPECT_TRUE(s.rig.workspace.opened.empty());
      // The address is checked before polling starts, so a refused one costs no request beyond the
      // begin.
      EXPECT_TRUE(s.api->polledAt().empty());
      EXPECT_EQ(model.signIn.get(),
                SignInState::failed("Unexpected answer from the trov: sign-in url"));
    }
  }
}

TEST(AppModelBrowserSignIn, CancellingInTheFirstWaitSendsNoPoll) {
  SignInRig s;
  // Held before the sign-in starts, so that its very first wait is already caught.
  s.sleeper.hold();
  auto& model = s.start();
  model.session().signInWithBrowser();
  // Makes sure the worker has begun the sign-in and sits in its wait, so the cancel meets it there
  // and not earlier.
  ASSERT_TRUE(s.sleeper.waitUntilHeld(1));
  model.session().cancelSignIn();
  // The state changes in the call itself, before the worker has noticed the stop.
  EXPECT_EQ(model.signIn.get(), SignInState::idle());
  // The worker has left its wait. Whatever it posted is run next, and must not bring back another
  // state or send a poll.
  ASSERT_TRUE(s.sleeper.waitUntilHeld(0));
  s.rig.queue.runUntilIdle();
  EXPECT_EQ(model.signIn.get(), SignInState::idle());
  EXPECT_TRUE(s.api->polledAt().empty());
  EXPECT_TRUE(contains(s.rig.logLines(), "Browser sign-in cancelled"));
}

namespace {

// A signed-out computer whose Finder part still holds a sign-in; the model
// checks it with `checker`, every other client being the rig's.
struct AdoptionRig {
  // The stored settings and the shared sign-in differ on purpose in the case of the host, a
  // closing slash and the case of the client name. They must still count as the same service and
  // client.
  explicit AdoptionRig(const std::string& clientName) {
    auto settings = AppSettings::defaults("Desk");
    settings.serverURL = "https://trov.example";
    settings.clientName = clientName;
    rig.storeSettings(settings);
    // Written before the model starts, because start-up already looks for a sign-in to take over.
    EXPECT_TRUE(SharedStore::write(SharedConnection{.server = "https://TROV.example/",
                                                    .token = "shared-token",
                                                    .clientName = "example films",
                                                    .rootPath = "",
                                                    .rootID = 0,
                                                    .level = 0,
                                                    .folders = std::nullopt},
                                   rig.groupFolder()));
    rig.api->onWhoami = [](std::stop_token) { return test::sam(); };
    rig.clientFor = [this](const test::ModelRig::MadeClient&) -> std::shared_ptr<TrovAPI> {
      // The list already includes the client being made, so a size of 1 means the first. Returning
      // null leaves that one to the rig's own api, which keeps its calls apart from the checker's.
      if (rig.clients.size() == 1) return nullptr;  // the model's own
      return checker;
    };
  }
  // Start-up asks once; runs until that answer is in.
  AppModel& start(const std::string& logged) {
    auto& model = rig.start();
    EXPECT_TRUE(rig.queue.runUntil([&] { return contains(rig.logLines(), logged); })) << logged;
    return model;
  }
  // Asks once more by hand and waits for the callback, which also comes when there is nothing to
  // take.
  void adoptAgain() {
    bool done = false;
    rig.model->session().adoptTheFinderSignInIfNeeded([&] { done = true; });
    ASSERT_TRUE(rig.queue.runUntil([&] { return done; }));
  }

  test::ModelRig rig;
  std::shared_ptr<test::ScriptedAPI> checker = std::make_shared<test::ScriptedAPI>();
};

}  // namespace

TEST(AppModelAdoption, TakesTheFinderSignInOnceTheServiceAcceptsIt) {
  AdoptionRig a("Example Films");
  a.checker->onWhoami = [](std::stop_token) { return test::sam(); };
  auto& model = a.start(
      "Took the sign-in the file-manager part already had, as sam@example.com to "
      "Example Films");
  // Asserted because the lines below read the second entry.
  ASSERT_EQ(a.rig.clients.size(), 2u);
  // The address comes from the app's own settings, not from the differently spelled one in the
  // shared sign-in.
  EXPECT_EQ(a.rig.clients[1].url, "https://trov.example");
  EXPECT_EQ(a.rig.clients[1].token(), "shared-token");
  EXPECT_EQ(a.rig.clients[1].via, "app");

  EXPECT_EQ(Keychain(a.rig.secrets).read(), "shared-token");
  EXPECT_EQ(model.tokenBox()->token(), "shared-token");
  EXPECT_TRUE(model.isConnected());
  EXPECT_FALSE(model.showConnect.get());
  EXPECT_EQ(model.settings().email, "sam@example.com");
  EXPECT_EQ(model.settings().clientName, "Example Films");
  // Then the connection check runs with the adopted token.
  ASSERT_TRUE(a.rig.queue.runUntil([&] { return model.serverCheck.get().has_value(); }));
  // One call, from the connection check alone: the question asked before adopting went to the
  // checker.
  EXPECT_EQ(a.rig.api->whoamiCalls.load(), 1);
}

TEST(AppModelAdoption, AnEmptyClientNameTakesNothing) {
  AdoptionRig a("");
  a.checker->onWhoami = [](std::stop_token) { return test::sam(); };
  auto& model = a.rig.start();
  // Asked again and waited for, so the zero below is not just a look taken too early.
  a.adoptAgain();
  // Only the model's own client exists: without a client name to compare, the shared token is not
  // even tried.
  EXPECT_EQ(a.rig.clients.size(), 1u);
  EXPECT_EQ(a.checker->whoamiCalls.load(), 0);
  EXPECT_FALSE(model.isConnected());
}

TEST(AppModelAdoption, ARefusedSharedTokenIsNotSentAgainButAFailedCheckIs) {
  struct Case {
    TrovAPIError error;
    std::string logged;
    int callsAfterAgain;
  };
  // A refusal is remembered, so asking again makes no second call and the count stays at 1. A
  // transport error says nothing about the token, so it is sent again and the count reaches 2.
  const Case cases[] = {
      {TrovAPIError::unauthorized(),
       "The file-manager part of Trov has a sign-in this app does not, but the trov refuses it; "
       "staying signed out",
       1},
      {TrovAPIError::transport("no route"),
       "Could not check the sign-in the file-manager part has (no route); will try again", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    AdoptionRig a("Example Films");
    a.checker->onWhoami = [error = c.error](std::stop_token) -> WhoAmI { throw error; };
    auto& model = a.start(c.logged);
    EXPECT_FALSE(model.isConnected());
    // Whatever the reason, a token that was not accepted must not get into the keychain.
    EXPECT_EQ(Keychain(a.rig.secrets).readToken(), Keychain::TokenRead::missing());
    a.adoptAgain();
    EXPECT_EQ(a.checker->whoamiCalls.load(), c.callsAfterAgain);
  }
}
