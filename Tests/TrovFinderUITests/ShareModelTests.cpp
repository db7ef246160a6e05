/*
 * Drives ShareModel without a window, against the trov, clipboard, activity list and queue that
 * FinderUIRig supplies. load() and make() only start work, so a test opens a model on some file
 * ids and calls settle() until the answer has changed what the model shows. The checks then set
 * the title, sentence and problem beside what reached the trov, the clipboard and the activity
 * list, since a share has to leave all of them in agreement. The wording of failures is checked
 * apart, through describe() alone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "FinderUIRig.hpp"
#include "FinderUIText.hpp"
#include "Platform/HttpSession.hpp"
#include "ShareModel.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

using test::FinderUIRig;

TEST(FinderUIDescribe, WordsEachKindOfFailure) {
  struct Case {
    std::exception_ptr error;
    std::string text;
  };
  // The rows fix how a server's own message is used. With 401 and 403 it is passed on untouched,
  // so " Not yours \n" keeps its spaces and an empty 401 message stays empty; only a 401 with no
  // message at all gets the sign-in text. The 500 and 409 rows are trimmed: "  Busy. " becomes
  // "Busy.", and " \n\t" has nothing left, so the status number is worded instead.
  const std::vector<Case> cases = {
      {std::make_exception_ptr(TrovAPIError::server(403, " Not yours \n")), " Not yours \n"},
      {std::make_exception_ptr(TrovAPIError::server(401, "")), ""},
      {std::make_exception_ptr(TrovAPIError::server(401)),
       "The trov did not accept this computer. Sign in again."},
      {std::make_exception_ptr(TrovAPIError::server(500, " \n\t")), "The trov answered 500."},
      {std::make_exception_ptr(TrovAPIError::server(409, "  Busy. ")), "Busy."},
      {std::make_exception_ptr(TrovAPIError::badResponse("not JSON")),
       "The trov answered with something unexpected (not JSON)."},
      {std::make_exception_ptr(TrovAPIError::notConnected()),
       TrovAPIError::notConnected().errorDescription()},
      {std::make_exception_ptr(TrovActions::Refusal::noJobBook()),
       "This trov has no job book connected."},
      {std::make_exception_ptr(UrlError(UrlErrorCode::cannotConnectToHost, "Connection refused.")),
       "Could not reach the trov: Connection refused."},
      {std::make_exception_ptr(std::runtime_error("Disk full.")), "Disk full."},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.error), c.text);
}

// The model is declared last, so it is destroyed first, while the ids and the base rig whose ports
// it was given still exist.
struct ShareRig : FinderUIRig {
  std::vector<std::int64_t> ids;
  std::unique_ptr<ShareModel> model;

  // Returns before the items have arrived: a test must settle() before it relies on them. The ids
  // stay in the rig so that they live as long as the model.
  void open(std::vector<std::int64_t> chosen, std::string client = "Studio") {
    ids = std::move(chosen);
    model = std::make_unique<ShareModel>(ports(), TrovActions(trov), ids, client);
    model->load();
  }
};

TEST(ShareModel, LoadsTheItemsAndNamesThemInTheTitle) {
  ShareRig rig;
  const auto a = rig.trov->addFile("Jobs/report.pdf", "1");
  const auto b = rig.trov->addFile("Jobs/b.txt", "2");
  const auto c = rig.trov->addFile("Jobs/c.txt", "3");
  rig.open({a.id, b.id, c.id});
  // Checked before anything has settled: with no items yet the title is general and no link can be
  // made.
  EXPECT_EQ(rig.model->title(), "Share this");
  EXPECT_FALSE(rig.model->canMake());
  ASSERT_TRUE(rig.settle([&] { return rig.model->items->size() == 3; }));
  // The first item is named and the rest are counted: three items give "report.pdf and 2 more".
  EXPECT_EQ(rig.model->title(), "Share report.pdf and 2 more");
  EXPECT_TRUE(rig.model->canMake());
  EXPECT_EQ(rig.model->audience.get(), ShareAudience::link);
  EXPECT_EQ(rig.model->expiry.get(), ShareExpiry::week);
}

TEST(ShareModel, ALoadFailureShowsItsProblemAndKeepsMakeLinkOff) {
  ShareRig rig;
  // An empty choice is reported as a problem through the same field as a failed request, and it
  // arrives just as late, hence the settle().
  rig.open({});
  ASSERT_TRUE(rig.settle([&] { return rig.model->problem.get().has_value(); }));
  EXPECT_EQ(*rig.model->problem.get(), "Nothing was chosen.");
  EXPECT_EQ(rig.model->title(), "Share this");
  EXPECT_FALSE(rig.model->canMake());

  // No file has the id 4242. Only the presence of a problem is checked here, not its words, and
  // that no half-loaded item is left in the list.
  ShareRig missing;
  missing.open({4242});
  ASSERT_TRUE(missing.settle([&] { return missing.model->problem.get().has_value(); }));
  EXPECT_TRUE(missing.model->items->empty());
}

TEST(ShareModel, ADoublePressMakesOneLinkOneCopyAndOneEntry) {
  ShareRig rig;
  const auto a = rig.trov->addFile("a.txt", "1");
  // The trov words the expiry itself; this text must come back unchanged in both the activity
  // entry and the sentence.
  rig.trov->setShareExpiry("on 3 May");
  rig.open({a.id});
  ASSERT_TRUE(rig.settle([&] { return rig.model->canMake(); }));
  rig.model->message.set("  see you \n");
  rig.model->make();
  // Comes while the first make() is still waiting for its answer, so it must be dropped. Were it
  // let through, the counts below would be two shares, two copies and two entries.
  rig.model->make();
  EXPECT_TRUE(rig.model->working.get());
  ASSERT_TRUE(rig.settle([&] { return rig.model->made.get().has_value(); }));
  EXPECT_FALSE(rig.model->working.get());
  ASSERT_EQ(rig.trov->shares().size(), 1u);
  // The message is trimmed before it is sent: "  see you \n" arrives as "see you".
  EXPECT_EQ(rig.trov->shares()[0].message, "see you");
  EXPECT_EQ(rig.clipboard.copied(), std::vector<std::string>{"https://trov.example/s/1"});
  const auto entries = rig.activity();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "share");
  EXPECT_EQ(entries[0].text, "Shared a.txt with anyone with the link, runs out on 3 May");
  EXPECT_TRUE(rig.model->copied.get());
  EXPECT_EQ(rig.model->title(), "Link copied");
  EXPECT_EQ(rig.model->sentence(), "runs out on 3 May");
}

TEST(ShareModel, AFailedMakeKeepsTheChoicesAndTheNextMakeClearsTheProblem) {
  ShareRig rig;
  const auto a = rig.trov->addFile("a.txt", "1");
  rig.open({a.id});
  ASSERT_TRUE(rig.settle([&] { return rig.model->canMake(); }));
  rig.model->audience.set(ShareAudience::domain);
  rig.model->expiry.set(ShareExpiry::quarter);
  // The failure is set up for one call: the second make() below succeeds without it being taken
  // back.
  rig.trov->failCall("createShare", TrovAPIError::server(500, "Try later."));
  rig.model->make();
  ASSERT_TRUE(rig.settle([&] { return rig.model->problem.get().has_value(); }));
  EXPECT_EQ(*rig.model->problem.get(), "Try later.");
  EXPECT_FALSE(rig.model->working.get());
  EXPECT_EQ(rig.model->audience.get(), ShareAudience::domain);
  EXPECT_EQ(rig.model->expiry.get(), ShareExpiry::quarter);
  EXPECT_TRUE(rig.clipboard.copied().empty());
  EXPECT_TRUE(rig.activity().empty());

  rig.model->make();
  // The old problem goes as soon as make() is called, not when the answer comes, so a stale
  // message is not shown beside a running request.
  EXPECT_FALSE(rig.model->problem.get().has_value());
  ASSERT_TRUE(rig.settle([&] { return rig.model->made.get().has_value(); }));
  // Neither choice was set again after the failure, so these values show that the second request
  // took them from the model.
  EXPECT_EQ(rig.trov->shares().back().audience, ShareAudience::domain);
  EXPECT_EQ(rig.trov->shares().back().expiry, ShareExpiry::quarter);
}

TEST(ShareModel, ALinkMadeAfterCancelIsNeitherCopiedNorNoted) {
  ShareRig rig;
  const auto a = rig.trov->addFile("a.txt", "1");
  rig.open({a.id});
  ASSERT_TRUE(rig.settle([&] { return rig.model->canMake(); }));
  // The first latch reports that the request has reached the trov, the second holds it there.
  // Together they place cancel() between the request and its answer on every run.
  std::latch asked(1), release(1);
  rig.trov->setHook([&](const std::string& call, std::stop_token) {
    if (call.rfind("createShare", 0) != 0) return;
    asked.count_down();
    release.wait();  // the service makes the link whatever the client does
  });
  rig.model->make();
  // Blocks the test thread, which works only because the request runs on another one. Cancelling
  // earlier might stop the request before any link was made, and the case would not be reached.
  asked.wait();
  rig.model->cancel();
  release.count_down();
  // The log line is the one visible sign that the late answer was handled; the checks after it are
  // all for things that must not have happened.
  ASSERT_TRUE(rig.settle([&] { return !rig.logged().empty(); }));
  EXPECT_EQ(rig.logged(),
            std::vector<std::string>{"the link was made after Cancel; it was not copied"});
  EXPECT_TRUE(rig.clipboard.copied().empty());
  EXPECT_TRUE(rig.activity().empty());
  EXPECT_FALSE(rig.model->made.get().has_value());
}

// With Trov not running, nothing takes the link for the clipboard: the
// window says so and shows the link for the person to copy.
TEST(ShareModel, ALinkNobodyTookForTheClipboardIsShownAndSaidNotCopied) {
  ShareRig rig;
  test::TempDir runtime;
  // The path lies in a new, empty folder, so there is no socket to connect to.
  SocketClipboard nobodyListens(runtime.path() / "group.example.trov.socket");
  const auto a = rig.trov->addFile("a.txt", "1");
  rig.trov->setShareExpiry("on 3 May");
  rig.ids = {a.id};
  auto ports = rig.ports();
  // Built by hand instead of through open(), because the clipboard port has to be swapped; the
  // queue, group and log stay the rig's own, so logged() and activity() still see everything.
  rig.model = std::make_unique<ShareModel>(
      FinderUIPorts{
          .queue = ports.queue, .clipboard = nobodyListens, .group = ports.group, .log = ports.log},
      TrovActions(rig.trov), rig.ids, "Studio");
  rig.model->load();
  ASSERT_TRUE(rig.settle([&] { return rig.model->canMake(); }));
  rig.model->make();
  ASSERT_TRUE(rig.settle([&] { return rig.model->made.get().has_value(); }));

  EXPECT_FALSE(rig.model->copied.get());
  EXPECT_EQ(rig.model->title(), "Link made");
  // The reason for the missing copy comes first and the share's own terms follow on a line of
  // their own.
  EXPECT_EQ(rig.model->sentence(),
            "The link was made, but Trov is not running to put it on the clipboard. Select it "
            "above and copy it.\nruns out on 3 May");
  EXPECT_EQ(rig.model->made.get()->url, "https://trov.example/s/1");
  EXPECT_EQ(rig.logged(),
            std::vector<std::string>{"the link was not copied: Trov is not running to take it"});
  // The link exists all the same.
  EXPECT_EQ(rig.activity().size(), 1u);
}

TEST(ShareModel, TheActivityTextAndTheSentenceFollowWhatTheShareCarries) {
  struct Case {
    std::optional<std::string> audience;
    std::optional<std::string> expires;
    std::string client;
    std::string activity;
    std::string sentence;
  };
  // An audience sent by the trov wins over the model's choice. The activity text lowers only its
  // first letter, so "Everyone At Studio" becomes "everyone At Studio", while the sentence keeps
  // it as sent. Without one, the activity names the client, or "your company" if that is empty,
  // and the sentence leaves the audience out. An empty expiry still counts as given and yields
  // "runs out " with nothing after it; only an absent one reads "no expiry given".
  const std::vector<Case> cases = {
      {"Everyone At Studio", "on 3 May", "Studio",
       "Shared a.txt with everyone At Studio, runs out on 3 May",
       "Everyone At Studio \u00B7 runs out on 3 May"},
      {std::nullopt, "on 3 May", "Studio",
       "Shared a.txt with everyone at Studio, runs out on 3 May", "runs out on 3 May"},
      {std::nullopt, "", "", "Shared a.txt with everyone at your company, runs out ", "runs out "},
      {"Friends", std::nullopt, "Studio", "Shared a.txt with friends, no expiry given", "Friends"},
      {std::nullopt, std::nullopt, "Studio",
       "Shared a.txt with everyone at Studio, no expiry given", ""},
  };
  for (const auto& c : cases) {
    ShareRig rig;
    const auto a = rig.trov->addFile("a.txt", "1");
    rig.open({a.id}, c.client);
    ASSERT_TRUE(rig.settle([&] { return rig.model->canMake(); }));
    rig.model->audience.set(ShareAudience::domain);
    TrovShare share{.url = "https://x", .expires = c.expires, .audience = c.audience};
    EXPECT_EQ(rig.model->activityText(share), c.activity);
    // Set by hand, so no request is made. With copied left false the sentence would begin with the
    // text about copying by hand.
    rig.model->copied.set(true);
    rig.model->made.set(share);
    EXPECT_EQ(rig.model->sentence(), c.sentence);
  }
}

}  // namespace
}  // namespace trov
