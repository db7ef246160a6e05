// Drops sent by the real engine to the fake trov, and what is done with
// their landed files when the job ends.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "DropRig.hpp"
#include "Support/Eventually.hpp"
#include "Support/ThreadsAtRest.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

using namespace trov;
namespace fs = std::filesystem;

namespace {

// Holds every chunk until opened, so a test can act while files are sending.
class Gate {
 public:
  // The hook keeps a pointer to this gate and a reference to the queue, so both must live as long
  // as chunks can arrive. Calls that do not begin with "put " pass straight through.
  void hold(test::FakeTrovAPI& api, MainQueue& queue) {
    api.setHook([this, &queue](const std::string& call, std::stop_token stop) {
      if (call.rfind("put ", 0) != 0) return;
      std::unique_lock guard(lock_);
      // Just the first chunk held posts the empty task; it gives runUntil something to run, so
      // that it looks at its condition again.
      if (!open_ && waiting_++ == 0) queue.post([] {});  // wakes the test's wait
      // The wait also ends when a stop is requested, so a cancelled upload does not hang here. A
      // chunk that comes after open() finds the condition true and does not block.
      changed_.wait(guard, stop, [&] { return open_; });
    });
  }
  // Stays true once a chunk has been held, because waiting_ is never lowered, not even after
  // open().
  bool someoneWaits() {
    std::lock_guard guard(lock_);
    return waiting_ > 0;
  }
  // Opening is final: nothing sets open_ back, so later chunks are not held.
  void open() {
    std::lock_guard guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  // Guards waiting_ and open_, which the API's threads and the test both touch.
  std::mutex lock_;
  // The plain condition_variable has no wait that takes a stop token.
  std::condition_variable_any changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TrovShare link(std::optional<std::string> expires) {
  return TrovShare{.url = "https://trov.example/s/abc", .expires = std::move(expires)};
}

}  // namespace

// Two drops share one job but keep their own folder, tags and wish for a link. The first is held
// half-way so that the second is certain to join it while it runs.
TEST(AppModelTags, EachDropLandsInItsOwnFolderAndOnlyItsFilesAreTaggedAndShared) {
  test::DropRig rig;
  // The answer is the number of files tagged, which the log repeats as "(1 applied)".
  rig.api->onTagFiles = [](const std::vector<std::string>& paths) {
    return static_cast<std::int64_t>(paths.size());
  };
  rig.api->onCreateShare = [](const ShareRequest&) { return link("in 7 days"); };
  Gate gate;
  gate.hold(*rig.api, rig.queue);
  auto& model = rig.start();
  rig.home.write("Shoot/a1.txt", "first");
  rig.home.write("Shoot/a2.txt", "second");
  const auto b = rig.home.write("b.txt", "third");

  rig.putIn({rig.home / "Shoot"}, "Clients/One");
  ASSERT_TRUE(rig.queue.runUntil([&] { return gate.someoneWaits(); }));
  // Asked for while the first drop is still sending.
  rig.putIn({b}, "Clients/Two", {"raw"}, true);
  // The gate opens only when both drops are entries of the job. Opened sooner, the first might
  // finish alone and the second would not be tested as part of it.
  ASSERT_TRUE(rig.queue.runUntil([&] { return model.engine().job.get()->entries.size() == 2; }));
  gate.open();
  ASSERT_TRUE(rig.runUntilFinished()) << rig.log();
  // Tagging and sharing follow the end of the job, in no order the test relies on, so it waits for
  // the results of both.
  ASSERT_TRUE(rig.queue.runUntil([&] {
    return rig.clipboard.text && rig.logged("Tagged 1 file with raw (1 applied)");
  })) << rig.log();

  EXPECT_EQ(rig.api->fileAt("Clients/One/Shoot/a1.txt").has_value(), true);
  EXPECT_EQ(rig.api->fileAt("Clients/One/Shoot/a2.txt").has_value(), true);
  EXPECT_EQ(rig.api->fileAt("Clients/Two/b.txt").has_value(), true);
  // One call with one path: a1.txt and a2.txt came with a drop that asked for no tags.
  EXPECT_EQ(rig.api->taggings(),
            (std::vector<test::ScriptedAPI::Tagging>{{{"Clients/Two/b.txt"}, {"raw"}}}));
  ASSERT_EQ(rig.api->shares().size(), 1u);
  EXPECT_EQ(rig.api->shares()[0].paths, std::vector<std::string>{"Clients/Two/b.txt"});
  EXPECT_EQ(rig.api->shares()[0].audience, ShareAudience::link);
  EXPECT_EQ(rig.api->shares()[0].expiry, std::nullopt);
  EXPECT_EQ(rig.clipboard.text, "https://trov.example/s/abc");
  EXPECT_TRUE(rig.logged("Share link for 1 file copied to the clipboard"));
  // The job keeps the one place: the folder set last.
  EXPECT_EQ(rig.posted("finished-").at(0).title, "Shoot is in the trov");
  // The count covers both drops: two files from Shoot and b.txt.
  EXPECT_EQ(rig.posted("finished-").at(0).body, "3 files landed and checked.");
}

// A missing and an empty expiry give different activity lines but the same notification, which
// mentions the expiry only when there is text to show.
TEST(AppModelTags, TheShareLinkIsCopiedAndToldAboutAsItsExpirySays) {
  struct Case {
    std::optional<std::string> expires;
    std::string activity, body;
  };
  const Case cases[] = {
      {std::nullopt, "Copied a link to 1 file, no expiry given", "Link copied."},
      {"", "Copied a link to 1 file, runs out ", "Link copied."},
      {"in 7 days", "Copied a link to 1 file, runs out in 7 days",
       "Link copied. It runs out in 7 days."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.activity);
    test::DropRig rig;
    rig.api->onCreateShare = [&](const ShareRequest&) { return link(c.expires); };
    // The probe of the presentation may answer after the link is made.
    rig.api->onSharesSupported = [] { return true; };
    auto& model = rig.start();
    rig.putIn({rig.home.write("a.txt", "a")}, "Links", {}, true);
    ASSERT_TRUE(rig.runUntilFinished());
    // The link is asked for after the job has ended, so the finish alone does not mean that the
    // notification is there.
    ASSERT_TRUE(rig.queue.runUntil([&] { return !rig.posted("share-").empty(); }));
    EXPECT_EQ(rig.clipboard.text, "https://trov.example/s/abc");
    EXPECT_EQ(model.sharesSupported.get(), true);
    const auto share = rig.posted("share-").at(0);
    EXPECT_EQ(share.title, "Share link copied");
    EXPECT_EQ(share.body, c.body);
    EXPECT_TRUE(share.sound);
    ASSERT_FALSE(model.activity.get().empty());
    EXPECT_EQ(model.activity.get().front().text, c.activity);
    EXPECT_EQ(model.activity.get().front().kind, "link");
    EXPECT_TRUE(rig.api->taggings().empty());
  }
}

// The two wishes fail independently: each failure is reported in its own way, and neither keeps
// the other from being tried.
TEST(AppModelTags, AFailedLinkTurnsSharingOffAndAFailedTaggingIsLogged) {
  test::DropRig rig;
  rig.api->onCreateShare = [](const ShareRequest&) -> TrovShare {
    // This message is shown to the user as it stands. The 403 below has none, so its text is made
    // from the status code.
    throw TrovAPIError::server(500, "The share service is down.");
  };
  rig.api->onTagFiles = [](const std::vector<std::string>&) -> std::int64_t {
    throw TrovAPIError::server(403);
  };
  auto& model = rig.start();
  // Set to true first, so that finding false at the end shows that the failed link changed it.
  model.sharesSupported.set(true);
  rig.putIn({rig.home.write("a.txt", "a")}, "", {"raw"}, true);
  ASSERT_TRUE(rig.runUntilFinished());
  ASSERT_TRUE(rig.queue.runUntil([&] {
    return !rig.posted("share-").empty() &&
           rig.logged("Could not put the tags on: The trov answered 403.");
  })) << rig.log();
  EXPECT_EQ(model.sharesSupported.get(), false);
  EXPECT_TRUE(rig.logged("Could not make a share link: The share service is down."));
  EXPECT_EQ(rig.posted("share-").at(0).title, "The files landed, but there is no link");
  EXPECT_EQ(rig.posted("share-").at(0).body, "The share service is down.");
  EXPECT_FALSE(rig.clipboard.text);
}

TEST(AppModelTags, AJobWithNothingLandedAsksForNeitherAndForgetsBoth) {
  test::DropRig rig;
  // Only the next begin fails, so the retry further down can succeed with the same file.
  rig.api->failNext(test::FakeTrovAPI::Op::begin, TrovAPIError::server(400, "No."));
  rig.api->onTagFiles = [](const std::vector<std::string>& paths) {
    return static_cast<std::int64_t>(paths.size());
  };
  rig.api->onCreateShare = [](const ShareRequest&) { return link(std::nullopt); };
  auto& model = rig.start();
  rig.putIn({rig.home.write("a.txt", "a")}, "", {"raw"}, true);
  ASSERT_TRUE(rig.runUntilFinished()) << rig.log();
  EXPECT_EQ(rig.posted("finished-").at(0).title, "a.txt: some files did not land");

  // Sent again, the file lands; the wishes went with the first end.
  model.engine().retryFailed();
  ASSERT_TRUE(rig.runUntilFinished(2)) << rig.log();
  EXPECT_EQ(rig.posted("finished-").at(1).title, "a.txt is in the trov");
  // Nothing signals that a request was not made. Waiting until the other threads are blocked gives
  // a late tagging or share call the time to show up before the lists are checked.
  ASSERT_TRUE(test::eventually([] { return test::otherThreadsAreBlocked(); }));
  EXPECT_TRUE(rig.api->taggings().empty());
  EXPECT_TRUE(rig.api->shares().empty());
}

// A probe that fails counts as "not offered", but a refused token leaves both answers unknown,
// even though the shares probe itself would have said yes.
TEST(AppModelTags, WhatTheTrovOffersIsAskedOnceWhileSignedIn) {
  struct Case {
    const char* name;
    bool signedIn;
    std::function<std::vector<std::string>()> tags;
    std::function<bool()> shares;
    // None means not known yet; an empty list means the trov is known to offer no tags.
    std::optional<std::vector<std::string>> availableTags;
    std::optional<bool> sharesSupported;
    std::optional<std::string> line;
  };
  const auto refused = []() -> std::vector<std::string> {
    throw TrovAPIError::unauthorized("Signed out", "TROV-4100");
  };
  const Case cases[] = {
      {"signed out", false, [] { return std::vector<std::string>{"raw"}; }, [] { return true; },
       std::nullopt, std::nullopt, std::nullopt},
      {"both", true,
       [] {
         return std::vector<std::string>{"raw", "day 1"};
       },
       [] { return true; }, std::vector<std::string>{"raw", "day 1"}, true,
       "This trov offers tags: yes, share links: yes"},
      {"none and no shares (404)", true, [] { return std::vector<std::string>{}; },
       [] { return false; }, std::vector<std::string>{}, false,
       "This trov offers tags: no, share links: no"},
      {"failures", true,
       []() -> std::vector<std::string> { throw TrovAPIError::transport("offline"); },
       []() -> bool { throw TrovAPIError::server(500); }, std::vector<std::string>{}, false,
       "This trov offers tags: no, share links: no"},
      {"a refused token", true, refused, [] { return true; }, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::DropRig rig;
    if (!c.signedIn) rig.process.environment.erase("TROV_TOKEN");
    rig.api->onTags = c.tags;
    rig.api->onSharesSupported = c.shares;
    auto& model = rig.start();
    bool done = false;
    model.drops().loadTags([&] { done = true; });
    // The callback also comes when signed out or refused, so callers can rely on it without
    // checking the outcome.
    ASSERT_TRUE(rig.queue.runUntil([&] { return done; }));
    EXPECT_EQ(model.availableTags.get(), c.availableTags);
    EXPECT_EQ(model.sharesSupported.get(), c.sharesSupported);
    auto lines = rig.logLines();
    // Comparing the whole remaining list also catches a line logged twice.
    std::erase_if(lines, [](const std::string& l) { return l.rfind("This trov offers", 0) != 0; });
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    // Cases that leave an answer unknown stop here, since asking again is then allowed.
    if (!c.availableTags || !c.sharesSupported) continue;
    // Both known: nothing is asked again.
    const auto asked = rig.api->calls().size();
    done = false;
    model.drops().loadTags([&] { done = true; });
    // The queue has not run since the call, so with both answers known the callback runs before
    // loadTags returns.
    EXPECT_TRUE(done);
    EXPECT_EQ(rig.api->calls().size(), asked);
  }
}
