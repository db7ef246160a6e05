// The real client, over a real HTTP session, against the local trov service.

#include <gtest/gtest.h>

#include "Platform/Cancelled.hpp"
#include "Platform/Clock.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "TrovCore/Model/DiagnosticsReport.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCoreTests/Service/ClientRig.hpp"

using namespace trov;
using namespace trov::test;

namespace {

// Runs the local service and a client aimed at it. The client fetches the token through a callback
// that reads the `token` member, so a test can set or reset it and change how later calls are
// made. That callback captures `this`, so a Served must stay where it was built. Member order
// matters too: `token` is filled from `trov`, and `api` is destroyed before the service it talks
// to.
struct Served {
  LocalTrovService trov;
  std::optional<std::string> token;
  std::unique_ptr<HTTPTrovAPI> api;

  explicit Served(std::string via = "app", LocalTrovService::Options options = {},
                  bool trustService = true)
      : trov(options), token(trov.token()) {
    HTTPTrovAPI::Options clientOptions;
    // The client gets the service's own authority only when both flags hold. With trustService
    // false it keeps its default options, so a TLS test can watch the connection being refused.
    if (options.tls && trustService) clientOptions.session.caPem = trov.authorityPem();
    api = std::make_unique<HTTPTrovAPI>(
        trov.baseURL(), [this] { return token; }, std::make_shared<LANRouter>(), std::move(via),
        std::move(clientOptions));
  }

  // Returns a copy of the newest request, or an empty record when there is none, so a check on its
  // fields fails instead of calling back() on an empty list.
  service::TrovService::RecordedRequest last() const {
    const auto requests = trov.requests();
    return requests.empty() ? service::TrovService::RecordedRequest{} : requests.back();
  }
};

}  // namespace

TEST(ClientAgainstTheService, SignsInWithACodeAndThroughTheBrowser) {
  ManualClock clock;  // the service paces sign-in polls by it
  LocalTrovService::Options options;
  options.clock = &clock;
  Served s("Finder", options);
  // Served starts out signed in, so the token is dropped first to begin as a new device would.
  s.token.reset();
  const auto claim = s.api->claim(s.trov.issueSignInCode(), "Studio Mac", {});
  EXPECT_FALSE(claim.token.empty());
  EXPECT_EQ(claim.client_name, "Example Films");
  auto request = s.last();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/device/claim");
  EXPECT_EQ(request.header("User-Agent"), "TrovTransfer/1.0 (macOS)");
  EXPECT_EQ(request.header("X-Trov-Via"), "Finder");
  EXPECT_EQ(request.header("Authorization"), std::nullopt);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // A code signs in one device only.
  EXPECT_EQ(apiError([&] { s.api->claim(s.trov.issueSignInCode() + "X", "M", {}); }).status(), 400);

  // The callback reads this member, so storing the claimed token is all it takes to sign the
  // client in.
  s.token = claim.token;
  const auto who = s.api->whoami({});
  EXPECT_EQ(who.email, "sam@example.com");
  EXPECT_EQ(who.deviceName, "Studio Mac");
  EXPECT_TRUE(who.spacePlan.has_value());
  // The service records the token's length in place of its text, so a token of 40 characters is
  // expected as "Bearer <40 characters>".
  EXPECT_EQ(s.last().header("Authorization"),
            "Bearer <" + std::to_string(claim.token.size()) + " characters>");

  const auto begun = s.api->beginDeviceSignIn("Laptop", {});
  EXPECT_EQ(begun.expires_in, 600);
  // The manual clock does not move between these two polls, so the second one comes too early and
  // is told to slow down.
  EXPECT_EQ(s.api->pollDeviceSignIn(begun.nonce, {}), (DevicePoll{DevicePoll::Pending{}}));
  EXPECT_EQ(s.api->pollDeviceSignIn(begun.nonce, {}), (DevicePoll{DevicePoll::SlowDown{}}));
  // Approves the sign-in directly in the store, standing in for the person at the browser. The
  // clock then has to advance, or the next poll would again be too soon.
  ASSERT_TRUE(s.trov.store().decideSignIn(begun.nonce, true));
  clock.advance(std::chrono::seconds(1));
  const auto poll = s.api->pollDeviceSignIn(begun.nonce, {});
  const auto* connected = poll.as<DevicePoll::Connected>();
  ASSERT_NE(connected, nullptr);
  EXPECT_EQ(connected->deviceName, "Laptop");
  // The client holds a token by now, from the claim above, yet polling still goes out without it.
  EXPECT_EQ(s.last().header("Authorization"), std::nullopt);
  // Handed out once: the sign-in is gone afterwards.
  EXPECT_EQ(s.api->pollDeviceSignIn(begun.nonce, {}), (DevicePoll{DevicePoll::Expired{}}));
}

TEST(ClientAgainstTheService, ReadsAndChangesTheTree) {
  Served s;
  EXPECT_EQ(s.api->createFolder("Jobs/Shoot 1", {}), "Jobs/Shoot 1");
  EXPECT_EQ(s.last().header("X-Trov-Via"), "app");
  const auto folders = s.api->folders("", {});
  EXPECT_NE(std::find(folders.begin(), folders.end(), TrovFolder{"Jobs", std::nullopt}),
            folders.end());

  // item() takes a path or an id, and the explicit std::string picks the path form. Both forms
  // must describe the same item.
  const TrovItem jobs = s.api->item(std::string("Jobs"), {});
  EXPECT_TRUE(jobs.isDir);
  EXPECT_EQ(s.api->item(jobs.id, {}), jobs);
  const auto page = s.api->children(jobs.id, "", 100, true, {});
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].name, "Shoot 1");
  // The empty second argument to children() adds nothing to the query; only the limit and the
  // look-ahead flag appear.
  EXPECT_EQ(s.last().target, "/api/items/" + std::to_string(jobs.id) + "?limit=100&ahead=1");

  const auto child = s.api->child(jobs.id, "Shoot 1", {});
  ASSERT_TRUE(child.as<ChildAnswer::Child>());
  EXPECT_EQ(child.as<ChildAnswer::Child>()->item, page.items[0]);
  EXPECT_EQ(s.last().target, "/api/child?parent=" + std::to_string(jobs.id) + "&name=Shoot%201");
  EXPECT_EQ(s.api->child(jobs.id, "Nope", {}), (ChildAnswer{ChildAnswer::None{}}));

  // Asked without a position, the feed answers from now on.
  const auto now = s.api->changes(0, std::nullopt, 500, {});
  EXPECT_TRUE(now.changed.empty());
  // This cursor is taken before the edits below and is read from again at the end, so it must not
  // be empty.
  EXPECT_FALSE(now.cursor.empty());

  EXPECT_EQ(s.api->rename("Jobs/Shoot 1", "Shoot & Cut", {}), "Jobs/Shoot & Cut");
  s.api->createFolder("Old", {});
  EXPECT_EQ(s.api->move("Jobs/Shoot & Cut", "Old", {}), "Old/Shoot & Cut");
  EXPECT_FALSE(s.api->bin("Old/Shoot & Cut", {}).empty());
  EXPECT_EQ(s.last().method, "DELETE");
  // Slashes stay as they are in the query value, but the space and the ampersand are escaped. A
  // bare & would end the path at "Old/Shoot " and start another parameter.
  EXPECT_EQ(s.last().target, "/api/files?path=Old/Shoot%20%26%20Cut");
  const auto binned = s.api->binned("Old/Shoot & Cut", {});
  ASSERT_TRUE(binned.has_value());
  EXPECT_TRUE(binned->isDir);
  // The binned item is looked up by the path it had when it was deleted, which is the one after
  // the rename and the move.
  EXPECT_EQ(binned->originalPath, "Old/Shoot & Cut");
  EXPECT_TRUE(apiError([&] { s.api->item(std::string("Old/Shoot & Cut"), {}); }).isGone());

  const auto root = s.api->item(std::string(""), {});
  EXPECT_EQ(root.id, 0);
  const auto changes = s.api->changes(root.id, now.cursor, 500, {});
  // Reading from the earlier cursor covers the rename, the move and the binning, so the position
  // advances and something is reported gone. Reading again from the new position finds no further
  // changes.
  EXPECT_NE(changes.cursor, now.cursor);
  EXPECT_FALSE(changes.gone.empty());
  const auto later = s.api->changes(root.id, changes.cursor, 500, {});
  EXPECT_TRUE(later.changed.empty());
}

TEST(ClientAgainstTheService, BeginsFinishesAndChecksAnUpload) {
  Served s;
  const std::string emptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  // A file of zero bytes has no chunks to send, so this upload goes straight from begin to finish.
  const auto begun = s.api->begin("Jobs/empty.txt", 0, emptySha, 1700000000.5, false, {});
  const auto* start = begun.as<BeginResult::Start>();
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->chunkSize, 64 * 1024);
  EXPECT_TRUE(start->have.empty());
  EXPECT_TRUE(s.api->chunkTarget(start->uploadID, 0).viaApp);

  s.api->finish(start->uploadID, {});
  EXPECT_EQ(s.last().header("Content-Length"), "0");
  // The state is only read once the service's checks have ended; asking sooner could find the
  // upload not yet done.
  s.trov.waitForChecks();
  EXPECT_EQ(s.api->status(start->uploadID, {}).state, UploadStatus::State::done);
  EXPECT_EQ(s.trov.fileBytes("Jobs/empty.txt"), "");

  // The path, size and hash match the stored file, so it counts as existing even though the
  // modification time differs.
  EXPECT_EQ(s.api->begin("Jobs/empty.txt", 0, emptySha, 1, false, {}),
            (BeginResult{BeginResult::Exists{}}));
  // Same path but another size and hash. The conflict reports the size already stored, 0, and not
  // the 3 being offered.
  const auto conflict = s.api->begin("Jobs/empty.txt", 3, std::string(64, 'a'), 1, false, {});
  ASSERT_TRUE(conflict.as<BeginResult::Conflict>());
  EXPECT_EQ(conflict.as<BeginResult::Conflict>()->existingSize, 0);

  EXPECT_EQ(apiError([&] { s.api->finish("no-such-upload", {}); }), TrovAPIError::uploadGone());
  EXPECT_EQ(apiError([&] { s.api->status("no-such-upload", {}); }), TrovAPIError::uploadGone());
  // Cancelling an unknown upload succeeds quietly, unlike finish and status, which report it as
  // gone.
  EXPECT_NO_THROW(s.api->cancel("no-such-upload", {}));
}

TEST(ClientAgainstTheService, TagsSharesJobsIngestAndDiagnostics) {
  Served s;
  s.api->createFolder("Jobs/Cut", {});
  EXPECT_EQ(s.api->tagFiles({"Jobs/Cut"}, {"raw"}, {}), 1);
  const auto tags = s.api->tags({});
  EXPECT_NE(std::find(tags.begin(), tags.end(), "raw"), tags.end());

  EXPECT_TRUE(s.api->sharesSupported({}));
  const auto share = s.api->createShare(
      {{"Jobs/Cut"}, ShareAudience::domain, ShareExpiry::day, "Have a look"}, {});
  EXPECT_FALSE(share.url.empty());

  const auto jobs = s.api->findJobs("", {});
  // ASSERT stops the test here, because front() on an empty list is undefined.
  ASSERT_FALSE(jobs.empty());
  EXPECT_EQ(s.api->fileAgainstJob({"Jobs/Cut"}, jobs.front().id, {}), 1);
  EXPECT_TRUE(s.api->findJobs("no job is called this & that", {}).empty());

  const auto ingest = s.api->ingestBegin("Card A", "Jobs", 2, 1000, false, {});
  EXPECT_TRUE(ingest.fits);
  EXPECT_NO_THROW(s.api->ingestFinish(ingest.id, {{"DCIM/a.jpg", "Jobs/a.jpg", 4, "skipped"}},
                                      {"Trash"}, {}, {}));
  EXPECT_NO_THROW(s.api->sendDiagnostics(DiagnosticsReport{"1.0", "Debian 12", {}, {}}, {}));
}

TEST(ClientAgainstTheService, AnswersAndFailuresMapToTheirErrors) {
  Served s;
  // Each fault matches one method and path, so each of the four calls below meets its own failure:
  // an error status, a name conflict, an unreadable body and an answer cut off after 5 bytes.
  s.trov.addFault(R"([
    {"method":"GET","path":"/api/whoami","action":"status","status":503,"body":{"error":"Back soon."}},
    {"method":"POST","path":"/api/folders","action":"status","status":409,
     "body":{"error":"Taken.","conflict":true}},
    {"method":"GET","path":"/api/tags","action":"garbage"},
    {"method":"GET","path":"/api/jobs","action":"drop_answer","after_bytes":5}])");
  const auto down = apiError([&] { s.api->whoami({}); });
  EXPECT_EQ(down, TrovAPIError::server(503, "Back soon."));
  EXPECT_TRUE(down.isRetryable());
  EXPECT_EQ(apiError([&] { s.api->createFolder("Jobs/X", {}); }),
            TrovAPIError::nameTaken("Taken."));
  EXPECT_EQ(apiError([&] { s.api->tags({}); }), TrovAPIError::badResponse("tags list"));
  EXPECT_EQ(apiError([&] { s.api->findJobs("x", {}); }),
            TrovAPIError::transport("The connection dropped."));

  // The earlier 503 no longer applies to whoami, so this call reaches the real token check and is
  // refused because the token was revoked.
  s.trov.store().revokeAll();
  const auto refused = apiError([&] { s.api->whoami({}); });
  EXPECT_TRUE(refused.isSignOut());
  EXPECT_EQ(refused.code(), "TROV-4100");

  s.token.reset();
  // An unchanged request count shows that the client gave up before contacting the service.
  const auto before = s.trov.requests().size();
  EXPECT_EQ(apiError([&] { s.api->whoami({}); }), TrovAPIError::notConnected());
  EXPECT_EQ(s.trov.requests().size(), before);
}

TEST(ClientAgainstTheService, CancellationStaysCancelled) {
  Served s;
  // The five-second delay keeps the answer back long enough for the stop to arrive while the call
  // is waiting.
  s.trov.addFault(R"({"method":"GET","path":"/api/whoami","action":"delay","delay_ms":5000})");
  std::stop_source stop;
  // Counted before the thread starts, so the arrival of whoami shows up as an increase.
  const auto before = s.trov.requests().size();
  // Declared last so that it is joined first, while the objects it refers to still exist.
  std::jthread stopper([&] {
    // Stops once the service holds the request.
    test::eventually([&] { return s.trov.requests().size() > before; });
    stop.request_stop();
  });
  EXPECT_THROW(s.api->whoami(stop.get_token()), Cancelled);
}

TEST(ClientAgainstTheService, SpeaksHttpsWithTheTrustItIsGiven) {
  LocalTrovService::Options tls;
  tls.tls = true;
  Served trusted("app", tls);
  EXPECT_EQ(trusted.api->whoami({}).email, "sam@example.com");

  // Same service options as above; only the missing authority differs. The rejected certificate
  // surfaces as a transport failure.
  Served untrusted("app", tls, false);
  EXPECT_EQ(apiError([&] { untrusted.api->whoami({}); }).kind(), TrovAPIError::Kind::transport);
}
