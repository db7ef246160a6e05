/*
 * Exercises the model's connection check: how a check is started, timed, published, logged and
 * tried again after a failure. Each model test scripts the rig's whoami answer, starts the model,
 * and then moves the rig's queue and virtual clock by hand, so back-off and timing are exact. The
 * whoami handler runs off the test's thread, so a test first waits for the call count or for the
 * published result before it reads the model. One test needs no rig and compares the sentence
 * given for each kind of error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ModelRig.hpp"
#include "Platform/HttpSession.hpp"
#include "Support/Eventually.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

// Holds the connection check inside whoami until the test lets it answer.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The predicate makes the order irrelevant: a gate opened before anyone waits lets the waiter
  // straight through, and a spurious wake-up goes back to waiting.
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

WhoAmI sam() {
  WhoAmI who;
  who.email = "sam@example.com";
  who.client = "Example Films";
  return who;
}

}  // namespace

TEST(AppModelServerCheck, OneCheckAtATimeTimedToTheMillisecond) {
  test::ModelRig rig;
  rig.process.environment["TROV_TOKEN"] = "token";
  auto gate = std::make_shared<Gate>();
  // Set before the start, because the start-up check calls it. The handler holds its own share of
  // the gate.
  rig.api->onWhoami = [gate](std::stop_token) {
    gate->wait();
    return sam();
  };
  auto& model = rig.start();  // signed in: the start-up check is out
  // The clock may only be moved once the request is really out; otherwise the advance below would
  // not count towards its time.
  ASSERT_TRUE(test::eventually([&] { return rig.api->whoamiCalls.load() == 1; }));
  EXPECT_TRUE(model.checkingServer.get());

  bool secondDone = false;
  // With a check already out, the callback runs before checkServer returns, so the plain bool can
  // be read on the next line.
  model.checkServer([&] { secondDone = true; });
  EXPECT_TRUE(secondDone) << "a second check returns at once";

  // The check is still held at the gate, so exactly 250.4 ms of virtual time fall inside it,
  // published below as 250 whole milliseconds.
  rig.queue.advance(toDuration(std::chrono::microseconds(250'400)));
  gate->open();
  rig.waitForCheck();
  // Still one call: the second request was dropped, not queued behind the first.
  EXPECT_EQ(rig.api->whoamiCalls.load(), 1);
  const auto& check = model.serverCheck.get();
  ASSERT_TRUE(check);
  EXPECT_EQ(check->ms, 250);
  EXPECT_EQ(check->at, rig.clock.now());
  EXPECT_EQ(check->who, sam());
  EXPECT_FALSE(check->problem);
  // A good answer fills what the settings lack and reconnects the Finder.
  EXPECT_EQ(model.settings().clientName, "Example Films");
  EXPECT_EQ(model.settings().email, "sam@example.com");
  EXPECT_EQ(rig.storedSettings().email, "sam@example.com");
  EXPECT_EQ(rig.finder->reachableAsked, 1);
}

TEST(AppModelServerCheck, AGoodAnswerLeavesNamedSettingsAlone) {
  test::ModelRig rig;
  auto stored = AppSettings::defaults("Desk");
  // Only the client name is filled in beforehand. The answer names another client, which must not
  // replace it, while the email is still taken from the answer.
  stored.clientName = "Our Client";
  rig.storeSettings(stored);
  rig.api->onWhoami = [](std::stop_token) { return sam(); };
  auto& model = rig.start();
  // Counted after the start, so that only what the check itself stores is measured: one write.
  const int writes = rig.defaults.writes();
  model.checkServer();
  rig.waitForCheck();
  EXPECT_EQ(model.settings().clientName, "Our Client");
  EXPECT_EQ(model.settings().email, "sam@example.com");
  EXPECT_EQ(rig.defaults.writes(), writes + 1);
}

TEST(AppModelServerCheck, FailuresArePublishedAndOnlyOtherThanRefusalsLogged) {
  struct Case {
    TrovAPIError error;
    std::string problem;
    bool logged;        // a refusal goes to the sign-out rules instead
    bool asked = true;  // signed out, nothing is sent
  };
  const Case cases[] = {
      {TrovAPIError::server(500), "The trov answered 500.", true},
      {TrovAPIError::server(403, "Go away"),
       "The trov did not accept this computer. Sign in again.", true},
      {TrovAPIError::transport("The connection timed out."), "The connection timed out.", true},
      {TrovAPIError::unauthorized(), "The trov no longer accepts this computer. Sign in again.",
       false},
      {TrovAPIError::unauthorized("This computer was removed.", "TROV-4100"),
       "This computer was removed.", false},
      {TrovAPIError::notConnected(),
       "Not connected to a trov. Connect with a code from Settings in the portal.", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.problem);
    test::ModelRig rig;
    // The init-capture keeps a copy in the handler, and it is thrown as a TrovAPIError each time
    // the handler is called.
    rig.api->onWhoami = [error = c.error](std::stop_token) -> WhoAmI { throw error; };
    auto& model = rig.start();
    // Taken after the start, so start-up's own log lines and Finder plans do not count against the
    // check.
    const auto lines = rig.logLines().size();
    const auto plans = rig.finder->applied.size();
    bool done = false;
    model.checkServer([&] { done = true; });
    rig.queue.runUntil([&] { return done; });
    EXPECT_FALSE(model.checkingServer.get());
    ASSERT_TRUE(model.serverCheck.get());
    EXPECT_EQ(model.serverCheck.get()->problem, c.problem);
    EXPECT_FALSE(model.serverCheck.get()->who);
    EXPECT_EQ(model.serverCheck.get()->asked, c.asked);
    const auto after = rig.logLines();
    if (c.logged) {
      // Asserted, not expected, because back() below needs a line to be there.
      ASSERT_EQ(after.size(), lines + 1);
      EXPECT_EQ(after.back(), "The connection check failed (" + c.problem +
                                  "); the trov in the file manager is left as it is");
      // A failure that is no refusal must not touch what the Finder shows: no new plan is applied.
      EXPECT_EQ(rig.finder->applied.size(), plans);
    } else {
      // The sign-out rules take it from here, with lines of their own.
      EXPECT_EQ(std::count_if(after.begin() + static_cast<std::ptrdiff_t>(lines), after.end(),
                              [](const std::string& line) {
                                return line.starts_with("The connection check failed");
                              }),
                0);
    }
    // Only a good answer asks the Finder to reconnect, so each failure leaves this at zero.
    EXPECT_EQ(rig.finder->reachableAsked, 0);
  }
}

TEST(AppModelServerCheck, PlainWordsForEveryError) {
  struct Case {
    std::exception_ptr error;
    std::string sentence;
  };
  // Wraps a value of whatever type as a thrown exception. That allows the 42 in the last case,
  // which is no std::exception and so has no words of its own to show.
  const auto e = [](auto error) { return std::make_exception_ptr(error); };
  const Case cases[] = {
      {e(TrovAPIError::server(502, " Bad gateway \n")), "Bad gateway"},
      {e(TrovAPIError::server(502, "   ")), "The trov answered 502."},
      {e(TrovAPIError::server(502)), "The trov answered 502."},
      {e(TrovAPIError::server(401, "Nope")),
       "The trov did not accept this computer. Sign in again."},
      {e(TrovAPIError::server(403, "Nope")),
       "The trov did not accept this computer. Sign in again."},
      {e(TrovAPIError::unauthorized("Signed out by your admin.")), "Signed out by your admin."},
      {e(TrovAPIError::unauthorized()), "The trov no longer accepts this computer. Sign in again."},
      {e(TrovAPIError::wrongChunkRoute()),
       "That part of the trov does not take file bytes; starting the upload again."},
      {e(TrovAPIError::nameTaken()), "Something of that name is already there."},
      {e(TrovAPIError::nameTaken("Taken.")), "Taken."},
      {e(TrovAPIError::transport("No network connection.")), "No network connection."},
      {e(TrovAPIError::badResponse("")), "The trov answered with something unexpected ()."},
      {e(TrovAPIError::badResponse("no id")),
       "The trov answered with something unexpected (no id)."},
      {e(TrovAPIError::notConnected()),
       "Not connected to a trov. Connect with a code from Settings in the portal."},
      {e(TrovAPIError::uploadGone()), "The trov forgot this upload; starting it again."},
      {e(UrlError(UrlErrorCode::timedOut, "The request timed out.")),
       "Could not reach the trov: The request timed out."},
      {e(std::runtime_error("The disk is full.")), "The disk is full."},
      {e(42), "The operation could not be completed."},
  };
  // The service's words are trimmed, so " Bad gateway \n" gives "Bad gateway", and blank words
  // count as none and fall back to the status. For 401 and 403 the fixed sentence wins even over
  // "Nope".
  for (const auto& c : cases) EXPECT_EQ(AppModel::plainly(c.error), c.sentence);
}

// A check that fails is tried again on the engine's back-off (2 s, then
// 4 s, …), at once on a wake and when the network comes back, until one
// succeeds; its failure is logged once, and nothing is tried after success.
TEST(AppModelServerCheck, AFailedCheckIsTriedAgainUntilItSucceeds) {
  test::ModelRig rig;
  rig.process.environment["TROV_TOKEN"] = "token";
  rig.network.set(PathStatus::satisfied);
  // Atomic because the test flips it while the handler reads it on another thread.
  std::atomic<bool> answers = false;
  rig.api->onWhoami = [&](std::stop_token) -> WhoAmI {
    if (!answers) throw TrovAPIError::transport("Could not connect to the trov.");
    return sam();
  };
  auto& model = rig.start();
  // Waits for the given number of requests and then for the last one to be dealt with. Both are
  // needed before the clock moves, since the next try is timed from a failure that has been
  // handled.
  const auto checked = [&](int calls) {
    EXPECT_TRUE(test::eventually([&] { return rig.api->whoamiCalls.load() == calls; }))
        << rig.api->whoamiCalls.load() << " checks, not " << calls;
    rig.waitForCheck();
  };
  checked(1);
  ASSERT_TRUE(model.serverCheck.get() && model.serverCheck.get()->problem);

  // The first retry is due after 2 s: nothing at 1.9 s, the second call at 2.0 s. The next gap
  // doubles, so the same is done with 3.9 s and 4.0 s.
  rig.queue.advance(toDuration(1900ms));
  EXPECT_EQ(rig.api->whoamiCalls.load(), 1);
  rig.queue.advance(toDuration(100ms));
  checked(2);
  rig.queue.advance(toDuration(3900ms));
  EXPECT_EQ(rig.api->whoamiCalls.load(), 2);
  rig.queue.advance(toDuration(100ms));
  checked(3);

  // The clock is not moved here, so the fourth call can only come from the wake.
  rig.events.fire(AppEvents::Kind::didWake);
  checked(4);
  rig.network.set(PathStatus::unsatisfied);
  // Lets the loss be seen before the network returns, so that the second set is a real change from
  // unsatisfied to satisfied.
  rig.queue.runUntilIdle();
  rig.network.set(PathStatus::satisfied);
  rig.queue.runUntilIdle();
  checked(5);
  const auto lines = rig.logLines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.starts_with("The connection check failed (");
                          }),
            1);

  answers = true;
  // Long enough to reach the pending retry, whatever step the back-off has got to.
  rig.queue.advance(toDuration(60s));
  checked(6);
  ASSERT_TRUE(model.serverCheck.get());
  EXPECT_EQ(model.serverCheck.get()->who, sam());
  // Ten minutes and another wake would both have set off a retry after a failure; after a success
  // the count stays at six.
  rig.queue.advance(toDuration(600s));
  rig.events.fire(AppEvents::Kind::didWake);
  rig.queue.runUntilIdle();
  EXPECT_EQ(rig.api->whoamiCalls.load(), 6);
}
