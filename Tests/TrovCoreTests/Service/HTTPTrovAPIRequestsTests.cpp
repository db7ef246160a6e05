// What each request sends and how it reads each answer, on a fake session.

#include <gtest/gtest.h>

#include <cmath>

#include "Platform/Json.hpp"
#include "TrovCore/Model/DiagnosticsReport.hpp"
#include "TrovCore/Service/FlatAnswer.hpp"
#include "TrovCoreTests/Service/ClientRig.hpp"

using namespace trov;
using namespace trov::test;

namespace {

// The one request a call sent: "METHOD url", and its body as JSON.
struct Sent {
  std::string line;
  nlohmann::json body;
};

Sent lastSent(Rig& rig) {
  const auto sent = rig.https->sent();
  if (sent.empty()) return {"nothing", nullptr};
  const auto& r = sent.back();
  const std::string base = "https://files.example.com";
  std::string url = r.url.starts_with(base) ? r.url.substr(base.size()) : r.url;
  return {r.method + " " + url, r.body.empty() ? nlohmann::json() : nlohmann::json::parse(r.body)};
}

}  // namespace

TEST(SignInRequests, ClaimAndBeginSendTheirNamesWithoutToken) {
  Rig rig;
  rig.https->answer(200, R"({"token":"t9","client":"Acme","email":"a@b"})");
  EXPECT_EQ(rig.api->claim("ABCD2345", "Studio Mac", {}), (DeviceClaim{"t9", "Acme", "a@b"}));
  EXPECT_EQ(lastSent(rig).line, "POST /api/device/claim");
  EXPECT_EQ(lastSent(rig).body,
            (nlohmann::json{{"code", "ABCD2345"}, {"device_name", "Studio Mac"}}));

  // Claim takes 200 alone: a 201 is refused even with a good token in its body.
  rig.https->answer(201, R"({"token":"t9"})");
  EXPECT_EQ(apiError([&] { rig.api->claim("C", "M", {}); }), TrovAPIError::server(201));
  rig.https->answer(200, R"({"client":"Acme"})");
  EXPECT_EQ(apiError([&] { rig.api->claim("C", "M", {}); }),
            TrovAPIError::badResponse("claim did not return a token"));

  rig.https->answer(201, R"({"nonce":"n","url":"https://s/a","expires_in":600})");
  EXPECT_EQ(rig.api->beginDeviceSignIn("Studio Mac", {}), (DeviceBegin{"n", "https://s/a", 600}));
  EXPECT_EQ(lastSent(rig).line, "POST /api/device/begin");
  EXPECT_EQ(lastSent(rig).body, (nlohmann::json{{"device_name", "Studio Mac"}}));
  // Here 200 gets as far as the body, so both 200 and 201 are taken for begin, and it is the
  // absent url that fails.
  rig.https->answer(200, R"({"nonce":"n"})");
  EXPECT_EQ(apiError([&] { rig.api->beginDeviceSignIn("M", {}); }),
            TrovAPIError::badResponse("device begin did not return a nonce and a url"));
  // The rig counts how often the client asks for its token; signing in must work before there is
  // one.
  EXPECT_EQ(rig.tokenAsks, 0);
}

TEST(SignInRequests, PollAnswersByStatusAndState) {
  using P = DevicePoll;
  struct Case {
    int status;
    const char* body;
    std::optional<DevicePoll> expected;
    std::optional<TrovAPIError> error;
  };
  // An empty token still counts as a token, while null counts as left out. "client_name" wins over
  // "client". States are matched exactly, so "Connected" and unknown words mean pending and the
  // caller goes on polling. One field of the wrong type spoils the answer even when the state is
  // fine. For 429, 404 and 410 the status decides and the body may be anything.
  const Case cases[] = {
      {200,
       R"({"state":"connected","token":"t","client":"Acme"})",
       P{P::Connected{{"t", "Acme", ""}, std::nullopt}},
       {}},
      {200,
       R"({"state":"connected","token":"","client_name":"A","client":"B","email":"e","device_name":"Mac"})",
       P{P::Connected{{"", "A", "e"}, "Mac"}},
       {}},
      {200, R"({"state":"connected"})", {}, TrovAPIError::badResponse("connected without a token")},
      {200,
       R"({"state":"connected","token":null})",
       {},
       TrovAPIError::badResponse("connected without a token")},
      {200, R"({"state":"Connected","token":"t"})", P{P::Pending{}}, {}},
      {200, R"({"state":""})", P{P::Pending{}}, {}},
      {200, R"({"state":"refused"})", P{P::Refused{}}, {}},
      {200, R"({"state":"expired"})", P{P::Expired{}}, {}},
      {200, R"({"token":"t"})", {}, TrovAPIError::badResponse("device poll")},
      {200, R"({"state":"pending","email":3})", {}, TrovAPIError::badResponse("device poll")},
      {429, "<html>", P{P::SlowDown{}}, {}},
      {404, "", P{P::Expired{}}, {}},
      {410, R"({"error":"gone"})", P{P::Expired{}}, {}},
      {500, R"({"error":"Down."})", {}, TrovAPIError::server(500, "Down.")},
      {401, R"({"error":"No."})", {}, TrovAPIError::unauthorized("No.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    Rig rig;
    rig.https->answer(c.status, c.body);
    // Each row sets exactly one of `expected` and `error`; a row with neither would dereference an
    // empty optional.
    if (c.expected) {
      EXPECT_EQ(rig.api->pollDeviceSignIn("n1", {}), *c.expected);
    } else {
      EXPECT_EQ(apiError([&] { rig.api->pollDeviceSignIn("n1", {}); }), *c.error);
    }
  }

  Rig rig;
  rig.https->answer(200, R"({"state":"pending"})");
  // The nonce has to stay one path segment: left raw, "/" would split it, "?" would start a query
  // and "#" would cut off the rest.
  rig.api->pollDeviceSignIn("a/b?c d#", {});
  EXPECT_EQ(lastSent(rig).line, "GET /api/device/poll/a%2Fb%3Fc%20d%23");
  EXPECT_EQ(rig.tokenAsks, 0);
}

TEST(TreeRequests, FoldersAndItems) {
  Rig rig;
  // An entry may be a bare name or an object; a bare name leaves the area unset.
  rig.https->answer(200, R"({"folders":["Jobs",{"name":"Old","area":"archive"}]})");
  EXPECT_EQ(rig.api->folders("Jobs & Co", {}),
            (std::vector<TrovFolder>{{"Jobs", std::nullopt}, {"Old", "archive"}}));
  EXPECT_EQ(lastSent(rig).line, "GET /api/folders?path=Jobs%20%26%20Co");
  // In turn: the list is absent, an entry is neither text nor object, and the body is not JSON.
  // All three give the same error, with no partial list.
  for (const char* bad : {"{}", R"({"folders":[3]})", "nope"}) {
    rig.https->answer(200, bad);
    EXPECT_EQ(apiError([&] { rig.api->folders("", {}); }),
              TrovAPIError::badResponse("folders list"));
  }

  // The answer has no name, so it is taken from the last part of the path: "Jobs/a" gives "a". The
  // id has no such fallback, as the next answer shows.
  rig.https->answer(200, R"({"id":7,"path":"Jobs/a"})");
  EXPECT_EQ(rig.api->item(7, {}).name, "a");
  EXPECT_EQ(lastSent(rig).line, "GET /api/item/7");
  rig.https->answer(200, R"({"path":"Jobs/a"})");
  EXPECT_EQ(apiError([&] { rig.api->item(7, {}); }), TrovAPIError::badResponse("item 7"));
  rig.https->answer(201, R"({"id":7})");
  EXPECT_EQ(apiError([&] { rig.api->item(7, {}); }), TrovAPIError::server(201));

  // Slashes stay as they are in a path given as a query value, but "+" must become %2B, since many
  // servers read a plain plus there as a space.
  rig.https->answer(200, R"({"id":8,"path":"Jobs/b+c"})");
  EXPECT_EQ(rig.api->item(std::string("Jobs/b+c"), {}).id, 8);
  EXPECT_EQ(lastSent(rig).line, "GET /api/item?path=Jobs/b%2Bc");
  rig.https->answer(200, "[]");
  EXPECT_EQ(apiError([&] { rig.api->item(std::string("Jobs/b"), {}); }),
            TrovAPIError::badResponse("item at Jobs/b"));
  rig.https->answer(404, R"({"error":"No such item."})");
  EXPECT_TRUE(apiError([&] { rig.api->item(std::string("Jobs/b"), {}); }).isGone());
}

TEST(TreeRequests, ChildAndBinLookups) {
  Rig rig;
  // 404 and 405 are answers here, not errors: the first says there is no such child, the second
  // that the service lacks the route. The name is a single segment, so its slash is encoded,
  // unlike the slashes of a path.
  rig.https->answer(404, R"({"error":""})");
  EXPECT_EQ(rig.api->child(4, "caf\xC3\xA9 & co/x", {}), (ChildAnswer{ChildAnswer::None{}}));
  EXPECT_EQ(lastSent(rig).line, "GET /api/child?parent=4&name=caf%C3%A9%20%26%20co%2Fx");
  rig.https->answer(405, "");
  EXPECT_EQ(rig.api->child(4, "a", {}), (ChildAnswer{ChildAnswer::NoRoute{}}));
  rig.https->answer(200, R"({"id":9,"name":"a"})");
  EXPECT_TRUE(rig.api->child(4, "a", {}).as<ChildAnswer::Child>());
  rig.https->answer(500, R"({"error":"Down."})");
  EXPECT_EQ(apiError([&] { rig.api->child(4, "a", {}); }), TrovAPIError::server(500, "Down."));

  // With nothing but the flag, the other fields take their defaults, and the original path falls
  // back to the one asked about.
  rig.https->answer(200, R"({"binned":true})");
  EXPECT_EQ(rig.api->binned("Jobs/a b.mov", {}),
            (BinnedItem{std::nullopt, false, 0, "", "Jobs/a b.mov", ""}));
  EXPECT_EQ(lastSent(rig).line, "GET /api/binned?path=Jobs/a%20b.mov");
  rig.https->answer(200, R"({"binned":true,"id":5,"is_dir":true,"size":9,"sha256":"ff",
                             "original_path":"Old/a","deleted_by":"Kim"})");
  EXPECT_EQ(rig.api->binned("Jobs/a", {}), (BinnedItem{5, true, 9, "ff", "Old/a", "Kim"}));
  // Anything short of a clear "binned":true reads as not binned, even a page of HTML or a service
  // without the route. A 500 below still throws, so an outage is not taken for an empty bin.
  for (auto [status, body] :
       std::vector<std::pair<int, const char*>>{{200, R"({"binned":false,"id":5})"},
                                                {200, "<html>"},
                                                {200, "{}"},
                                                {404, ""},
                                                {405, ""}}) {
    rig.https->answer(status, body);
    EXPECT_EQ(rig.api->binned("Jobs/a", {}), std::nullopt) << status << body;
  }
  rig.https->answer(500, "");
  EXPECT_EQ(apiError([&] { rig.api->binned("Jobs/a", {}); }), TrovAPIError::server(500));
}

TEST(TreeRequests, PagesOfChildrenAndTheChangeFeed) {
  Rig rig;
  // An empty cursor and a false `ahead` are left out of the URL altogether.
  rig.https->answer(200, R"({"items":[]})");
  rig.api->children(12, "", 200, false, {});
  EXPECT_EQ(lastSent(rig).line, "GET /api/items/12?limit=200");
  rig.https->answer(
      200, R"({"items":[{"id":1}],"cursor":"c2","more":true,"ahead":{"15":{"items":[]}}})");
  // JSON keys are text, so the "15" under "ahead" has to be turned into the number 15 to be found
  // below.
  const auto page = rig.api->children(12, "c1+&", 50, true, {});
  EXPECT_EQ(lastSent(rig).line, "GET /api/items/12?limit=50&cursor=c1%2B%26&ahead=1");
  EXPECT_EQ(page.cursor, "c2");
  EXPECT_TRUE(page.ahead.contains(15));
  rig.https->answer(200, R"({"items":[]})");
  // The overload without the flag asks for no `ahead`.
  rig.api->children(12, "c1", 50, {});
  EXPECT_EQ(lastSent(rig).line, "GET /api/items/12?limit=50&cursor=c1");
  // A page without "items" is an error, not an empty page; otherwise a caller could take a broken
  // answer for an empty folder.
  rig.https->answer(200, R"({"cursor":"x"})");
  EXPECT_EQ(apiError([&] { rig.api->children(12, "", 1, false, {}); }),
            TrovAPIError::badResponse("the children of 12"));

  // This answer serves both calls below: the fake session repeats it until another is set.
  rig.https->answer(200, "{}");
  EXPECT_EQ(rig.api->changes(3, std::nullopt, 100, {}), TrovChanges{});
  EXPECT_EQ(lastSent(rig).line, "GET /api/changes?under=3&limit=100");
  // An empty cursor is not the same as none: nullopt leaves "since" out, while "" sends it with no
  // value.
  rig.api->changes(3, "", 100, {});
  EXPECT_EQ(lastSent(rig).line, "GET /api/changes?under=3&limit=100&since=");
  // The ids in "gone" must be numbers; the text "1" is not converted.
  rig.https->answer(200, R"({"gone":["1"]})");
  EXPECT_EQ(apiError([&] { rig.api->changes(3, "k", 1, {}); }),
            TrovAPIError::badResponse("changes"));
  rig.https->answer(202, "{}");
  EXPECT_EQ(apiError([&] { rig.api->changes(3, "k", 1, {}); }), TrovAPIError::server(202));
}

TEST(AccountRequests, WhoAmITagsAndFolders) {
  Rig rig;
  rig.https->answer(200, "{}");
  EXPECT_EQ(rig.api->whoami({}), WhoAmI{});
  EXPECT_EQ(lastSent(rig).line, "GET /api/whoami");
  // A field left out takes its default, as the empty object above shows, but one of the wrong type
  // fails the call.
  rig.https->answer(200, R"({"level":"3"})");
  EXPECT_EQ(apiError([&] { rig.api->whoami({}); }), TrovAPIError::badResponse("whoami"));
  rig.https->answer(201, "{}");
  EXPECT_EQ(apiError([&] { rig.api->whoami({}); }), TrovAPIError::server(201));

  // Just the names are kept; other fields such as "colour" are ignored.
  rig.https->answer(200, R"({"tags":[{"name":"raw"},{"name":"final","colour":"red"}]})");
  EXPECT_EQ(rig.api->tags({}), (std::vector<std::string>{"raw", "final"}));
  EXPECT_EQ(lastSent(rig).line, "GET /api/tags");
  rig.https->answer(200, R"({"tags":[]})");
  EXPECT_TRUE(rig.api->tags({}).empty());
  for (const char* bad : {"{}", R"({"tags":[{}]})"}) {
    rig.https->answer(200, bad);
    EXPECT_EQ(apiError([&] { rig.api->tags({}); }), TrovAPIError::badResponse("tags list"));
  }

  // The service may land the folder under another name, and its path then wins. Without one, or
  // with a body that is not JSON, the path asked for is returned, because the status has already
  // said the folder was made.
  rig.https->answer(201, "{}");
  EXPECT_EQ(rig.api->createFolder("Jobs/New", {}), "Jobs/New");
  EXPECT_EQ(lastSent(rig).line, "POST /api/folders");
  EXPECT_EQ(lastSent(rig).body, (nlohmann::json{{"path", "Jobs/New"}}));
  rig.https->answer(201, R"({"path":"Jobs/New 2"})");
  EXPECT_EQ(rig.api->createFolder("Jobs/New", {}), "Jobs/New 2");
  rig.https->answer(200, "not json");
  EXPECT_EQ(rig.api->createFolder("Jobs/New", {}), "Jobs/New");
  rig.https->answer(409, R"({"error":"It is there.","conflict":true})");
  EXPECT_EQ(apiError([&] { rig.api->createFolder("Jobs/New", {}); }),
            TrovAPIError::nameTaken("It is there."));
}

TEST(AccountRequests, SharesJobsAndTags) {
  Rig rig;
  // The enum values travel as the service's own words: `week` becomes "7d" and `domain` becomes
  // "domain".
  rig.https->answer(201, R"({"url":"https://s/x","expires":"in 7 days","share_id":4})");
  const auto share =
      rig.api->createShare({{"a", "b"}, ShareAudience::domain, ShareExpiry::week, "Cut 3"}, {});
  EXPECT_EQ(share.share_id, 4);
  EXPECT_EQ(lastSent(rig).line, "POST /api/shares");
  EXPECT_EQ(lastSent(rig).body,
            nlohmann::json::parse(
                R"({"paths":["a","b"],"mode":"domain","expiry":"7d","message":"Cut 3"})"));
  rig.https->answer(200, R"({"url":"https://s/y"})");
  // The overload with bare paths sends the mode "link" and leaves expiry and message out.
  rig.api->createShare(std::vector<std::string>{"c"}, {});
  EXPECT_EQ(lastSent(rig).body, nlohmann::json::parse(R"({"paths":["c"],"mode":"link"})"));
  rig.https->answer(200, R"({"title":"x"})");
  EXPECT_EQ(apiError([&] { rig.api->createShare(std::vector<std::string>{}, {}); }),
            TrovAPIError::badResponse("share"));

  // The question is whether the route exists, so a refusal or even a 500 counts as yes; just 404
  // and 405 mean no. The probe posts an empty list of paths, which names nothing to share.
  for (auto [status, supported] : std::vector<std::pair<int, bool>>{
           {200, true}, {400, true}, {422, true}, {500, true}, {404, false}, {405, false}}) {
    rig.https->answer(status, "whatever");
    EXPECT_EQ(rig.api->sharesSupported({}), supported) << status;
  }
  EXPECT_EQ(lastSent(rig).body, nlohmann::json::parse(R"({"paths":[]})"));
  // No answer at all says nothing about the route, so this throws instead of returning false.
  rig.https->fail(UrlErrorCode::cannotConnectToHost);
  EXPECT_EQ(apiError([&] { rig.api->sharesSupported({}); }),
            TrovAPIError::transport("Could not reach the trov."));

  rig.https->answer(200, R"({"jobs":[{"id":1,"ref":"J-1"},{"id":2}]})");
  EXPECT_EQ(rig.api->findJobs("a+b&c#d", {}).size(), 2u);
  EXPECT_EQ(lastSent(rig).line, "GET /api/jobs?q=a%2Bb%26c%23d");
  // A missing "jobs" list reads as no matches, whereas one entry without an id, below, fails the
  // whole list. A missing "ref" is accepted.
  rig.https->answer(200, "{}");
  EXPECT_TRUE(rig.api->findJobs("x", {}).empty());
  rig.https->answer(200, R"({"jobs":[{"id":1},{"ref":"J-2"}]})");
  EXPECT_EQ(apiError([&] { rig.api->findJobs("x", {}); }), TrovAPIError::badResponse("jobs"));

  const std::vector<std::string> three{"a", "b", "c"};
  // Without a count in the answer, the number of paths sent is returned, here 3. A count of 0 from
  // the service is kept as it is.
  rig.https->answer(200, "{}");
  EXPECT_EQ(rig.api->fileAgainstJob(three, 42, {}), 3);
  EXPECT_EQ(lastSent(rig).line, "POST /api/jobs/apply");
  EXPECT_EQ(lastSent(rig).body, (nlohmann::json{{"paths", three}, {"job_id", 42}}));
  rig.https->answer(201, R"({"n":0})");
  EXPECT_EQ(rig.api->fileAgainstJob(three, 42, {}), 0);

  // Unlike filing against a job, an answer without a count means 0 files tagged here, not 3.
  rig.https->answer(200, "{}");
  EXPECT_EQ(rig.api->tagFiles(three, {"raw"}, {}), 0);
  EXPECT_EQ(lastSent(rig).line, "POST /api/files/tag");
  EXPECT_EQ(lastSent(rig).body,
            (nlohmann::json{{"paths", three}, {"tags", {"raw"}}, {"create", true}}));
  rig.https->answer(201, R"({"applied":2})");
  EXPECT_EQ(rig.api->tagFiles(three, {"raw"}, {}), 2);
  rig.https->answer(500, "");
  EXPECT_EQ(apiError([&] { rig.api->tagFiles(three, {"raw"}, {}); }), TrovAPIError::server(500));
}

TEST(UploadRequests, BeginSendsItsBodyAndReadsEachAnswer) {
  Rig rig;
  // "have" lists the chunks the service already holds. The body sent leaves "replace" out when it
  // is false.
  rig.https->answer(200, R"({"upload_id":"u1","chunk_size":8,"have":[0,2]})");
  EXPECT_EQ(rig.api->begin("Jobs/a.mov", 20, "ff", 1.5, false, {}),
            (BeginResult{BeginResult::Start{"u1", 8, {0, 2}}}));
  EXPECT_EQ(lastSent(rig).line, "POST /api/upload/begin");
  EXPECT_EQ(lastSent(rig).body,
            nlohmann::json::parse(R"({"path":"Jobs/a.mov","size":20,"sha256":"ff","mtime":1.5})"));

  // Without "have" the set of held chunks is empty, so the upload starts from nothing.
  rig.https->answer(200, R"({"upload_id":"u2","chunk_size":8})");
  EXPECT_EQ(rig.api->begin("Jobs/a.mov", 20, "ff", 1.5, true, 7, std::string("DCIM/a.mov"), {}),
            (BeginResult{BeginResult::Start{"u2", 8, {}}}));
  EXPECT_EQ(lastSent(rig).body,
            nlohmann::json::parse(R"({"path":"Jobs/a.mov","size":20,"sha256":"ff",
      "mtime":1.5,"replace":true,"ingest_id":7,"source":"DCIM/a.mov"})"));

  using B = BeginResult;
  struct Case {
    int status;
    const char* body;
    std::optional<BeginResult> expected;
    std::optional<TrovAPIError> error;
  };
  // A 409 is a conflict whatever its body says, with size and time filled in if given. "exists"
  // wins over an upload in the same answer. A chunk size of 0 is refused, since no file could be
  // cut into such chunks. A body that cannot be read gives the short "begin" error, and one that
  // reads but lacks what is needed gives the longer one.
  const Case cases[] = {
      {409, "", B{B::Conflict{std::nullopt, std::nullopt}}, {}},
      {409, R"({"size":12,"mtime":3.25,"conflict":false})", B{B::Conflict{12, 3.25}}, {}},
      {200, R"({"exists":true,"upload_id":"u","chunk_size":8})", B{B::Exists{}}, {}},
      {200,
       R"({"upload_id":"u","chunk_size":0})",
       {},
       TrovAPIError::badResponse("begin returned neither an upload nor exists")},
      {200,
       R"({"exists":false})",
       {},
       TrovAPIError::badResponse("begin returned neither an upload nor exists")},
      {200, "<html>", {}, TrovAPIError::badResponse("begin")},
      {200, R"({"upload_id":5,"chunk_size":8})", {}, TrovAPIError::badResponse("begin")},
      {201, R"({"upload_id":"u","chunk_size":8})", {}, TrovAPIError::server(201)},
      // Read before its status is: twenty digits are not added up past 18.
      {201, R"({"":77777777777777777777)", {}, TrovAPIError::server(201)},
      {507, R"({"error":"The trov is full."})", {}, TrovAPIError::server(507, "The trov is full.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    rig.https->answer(c.status, c.body);
    if (c.expected) {
      EXPECT_EQ(rig.api->begin("a", 1, "ff", 0, false, {}), *c.expected);
    } else {
      EXPECT_EQ(apiError([&] { rig.api->begin("a", 1, "ff", 0, false, {}); }), *c.error);
    }
  }
}

TEST(UploadRequests, BeginWritesItsBodyAsTheJsonLibraryDoes) {
  Rig rig;
  struct Case {
    std::string path;
    double mtime;
    bool replace;
    std::optional<std::int64_t> ingestID;
    std::optional<std::string> source;
  };
  // The paths cover quotes, backslashes, control characters and multi-byte text. The times cover
  // negative zero, the smallest and largest doubles, and values on both sides of where a number's
  // text changes to exponent form, such as 0.0001 and 0.00001. The empty source must still be
  // sent, unlike an absent one.
  const Case cases[] = {
      {"Jobs/a.mov", 1.5, false, {}, {}},
      {"Jobs/\"q\" \\ back/tab\there\nline\x01\x1f\x7f", 1'700'000'000.0, true, 7,
       std::string("DCIM/\b\f\r")},
      {"Fotos/Zoë 東京 🎞.jpg", -0.0, false, {}, std::string("")},
      {"a", 0.1, false, -3, {}},
      {"a", 1e-7, false, {}, {}},
      {"a", 1e21, false, {}, {}},
      {"a", -123456.789012345, false, {}, {}},
      {"a", 123456789012345.6, false, {}, {}},
      {"a", 1e15, false, {}, {}},
      {"a", 0.0001, false, {}, {}},
      {"a", 0.00001, false, {}, {}},
      {"a", 5e-324, false, {}, {}},
      {"a", 1.7976931348623157e308, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    rig.https->answer(200, R"({"exists":true})");
    rig.api->begin(c.path, 20, "ff", c.mtime, c.replace, c.ingestID, c.source, {});
    // nlohmann::json keeps its keys sorted, so the client has to write them in that order too:
    // ingest_id, mtime, path, replace, sha256, size, source.
    nlohmann::json expected{{"path", c.path}, {"size", 20}, {"sha256", "ff"}, {"mtime", c.mtime}};
    if (c.replace) expected["replace"] = true;
    if (c.ingestID) expected["ingest_id"] = *c.ingestID;
    if (c.source) expected["source"] = *c.source;
    ASSERT_FALSE(rig.https->sent().empty());
    // The raw text is compared, not parsed JSON: after parsing, -0.0 and 0.0 would be equal and a
    // different key order would go unnoticed.
    EXPECT_EQ(rig.https->sent().back().body, expected.dump());
  }

  // A time JSON cannot carry is refused before anything is sent.
  const auto before = rig.https->sent().size();
  // JSON has no NaN, and nlohmann would write null in its place, so the service would get a begin
  // without a time.
  EXPECT_EQ(apiError([&] { rig.api->begin("a", 1, "ff", std::nan(""), false, {}); }),
            TrovAPIError::badResponse("bad body for /api/upload/begin"));
  EXPECT_EQ(rig.https->sent().size(), before);
}

TEST(UploadRequests, FinishStatusAndCancelNameTheUploadAsOneSegment) {
  Rig rig;
  rig.https->answer(202, R"({"job_id":"J-7"})");
  EXPECT_EQ(rig.api->finish("u/1", {}), "J-7");
  EXPECT_EQ(lastSent(rig).line, "POST /api/upload/u%2F1/finish");
  // The status has already accepted the finish, so an unreadable body costs the job id and nothing
  // else.
  rig.https->answer(200, "garbage");
  EXPECT_EQ(rig.api->finish("u1", {}), "");
  // The body looks like a name conflict, yet for finish these three statuses mean that the upload
  // is no longer there.
  for (int gone : {404, 409, 410}) {
    rig.https->answer(gone, R"({"error":"x","conflict":true})");
    EXPECT_EQ(apiError([&] { rig.api->finish("u1", {}); }), TrovAPIError::uploadGone()) << gone;
  }
  rig.https->answer(201, "{}");
  EXPECT_EQ(apiError([&] { rig.api->finish("u1", {}); }), TrovAPIError::server(201));

  rig.https->answer(200, R"({"state":"done","received":8,"total":8,"error":""})");
  // ".." is escaped although dots are legal in a URL; left raw, it would be resolved as the parent
  // folder and the request would hit another route. The empty error text in the answer is read as
  // no error.
  EXPECT_EQ(rig.api->status("..", {}),
            (UploadStatus{UploadStatus::State::done, 8, 8, std::nullopt}));
  EXPECT_EQ(lastSent(rig).line, "GET /api/upload/%2E%2E");
  rig.https->answer(200, R"({"received":8})");
  EXPECT_EQ(apiError([&] { rig.api->status("u1", {}); }),
            TrovAPIError::badResponse("upload status"));
  rig.https->answer(410, "");
  EXPECT_EQ(apiError([&] { rig.api->status("u1", {}); }), TrovAPIError::uploadGone());
  // For a status question 409 is an ordinary server error; finish alone reads it as a lost upload.
  rig.https->answer(409, "");
  EXPECT_EQ(apiError([&] { rig.api->status("u1", {}); }), TrovAPIError::server(409));

  // Cancelling an upload the service no longer knows has reached its goal, so 404 passes as
  // quietly as 204.
  rig.https->answer(404, "");
  EXPECT_NO_THROW(rig.api->cancel("u1", {}));
  EXPECT_EQ(lastSent(rig).line, "DELETE /api/upload/u1");
  rig.https->answer(204, "");
  EXPECT_NO_THROW(rig.api->cancel("u1", {}));
  rig.https->answer(500, "");
  EXPECT_EQ(apiError([&] { rig.api->cancel("u1", {}); }), TrovAPIError::server(500));
}

TEST(UploadRequests, IngestAndDiagnostics) {
  Rig rig;
  rig.https->answer(201, R"({"ingest_id":3,"fits":true})");
  EXPECT_EQ(rig.api->ingestBegin("Card A", "Jobs/Shoot", 12, 3000, true, {}),
            (IngestStart{3, true, std::nullopt}));
  EXPECT_EQ(lastSent(rig).line, "POST /api/ingest");
  EXPECT_EQ(lastSent(rig).body,
            nlohmann::json::parse(R"({"drive":"Card A","destination":"Jobs/Shoot",
      "files":12,"bytes":3000,"email_me":true})"));
  // Without an id the ingest could not be finished later, so the call fails even though the card
  // fits.
  rig.https->answer(200, R"({"fits":true})");
  EXPECT_EQ(apiError([&] { rig.api->ingestBegin("C", "J", 1, 1, false, {}); }),
            TrovAPIError::badResponse("ingest"));

  const IngestFile skipped{"DCIM/a.jpg", "Jobs/a.jpg", 4, "already there"};
  rig.https->answer(200, "");
  // The lists go out as "skipped", "left_out" and "not_sent", in the order of the arguments; an
  // empty one is sent as [] rather than dropped.
  rig.api->ingestFinish(3, {skipped}, {"Trash"}, {}, {});
  EXPECT_EQ(lastSent(rig).line, "POST /api/ingest/3/finish");
  EXPECT_EQ(lastSent(rig).body, (nlohmann::json{{"skipped", {json::encode(skipped)}},
                                                {"left_out", {"Trash"}},
                                                {"not_sent", nlohmann::json::array()}}));
  // 201 is fine for beginning an ingest but not for finishing one.
  rig.https->answer(201, "");
  EXPECT_EQ(apiError([&] { rig.api->ingestFinish(3, {}, {}, {}, {}); }), TrovAPIError::server(201));

  DiagnosticsReport report;
  report.app_version = "1.0";
  report.logs["transfer"] = "line\n";
  rig.https->answer(201, "");
  rig.api->sendDiagnostics(report, {});
  EXPECT_EQ(lastSent(rig).line, "POST /api/diagnostics");
  EXPECT_EQ(lastSent(rig).body, json::encode(report));
  rig.https->answer(400, "");
  EXPECT_EQ(apiError([&] { rig.api->sendDiagnostics(report, {}); }), TrovAPIError::server(400));
}

TEST(FileOperationRequests, RenameMoveAndBin) {
  Rig rig;
  // When the answer has no path, the path passed in comes back, not one built from the new name.
  rig.https->answer(200, "{}");
  EXPECT_EQ(rig.api->rename("Jobs/a", "b", {}), "Jobs/a");
  EXPECT_EQ(lastSent(rig).line, "POST /api/files/rename");
  EXPECT_EQ(lastSent(rig).body, (nlohmann::json{{"path", "Jobs/a"}, {"new_name", "b"}}));
  rig.https->answer(202, R"({"path":"Jobs/b"})");
  EXPECT_EQ(rig.api->rename("Jobs/a", "b", {}), "Jobs/b");
  rig.https->answer(409, R"({"conflict":true})");
  EXPECT_TRUE(apiError([&] { rig.api->rename("Jobs/a", "b", {}); }).isNameTaken());

  rig.https->answer(200, R"({"path":"Old/a"})");
  EXPECT_EQ(rig.api->move("Jobs/a", "Old", {}), "Old/a");
  EXPECT_EQ(lastSent(rig).line, "POST /api/files/move");
  EXPECT_EQ(lastSent(rig).body, (nlohmann::json{{"path", "Jobs/a"}, {"to_folder", "Old"}}));
  // Rename accepts 202, but move refuses 201: which success codes are good is decided per call.
  rig.https->answer(201, "{}");
  EXPECT_EQ(apiError([&] { rig.api->move("Jobs/a", "Old", {}); }), TrovAPIError::server(201));

  // 204 has no body, so there is no bin path to give and the result is empty.
  rig.https->answer(204, "");
  EXPECT_EQ(rig.api->bin("Jobs/a&b=c #1", {}), "");
  EXPECT_EQ(lastSent(rig).line, "DELETE /api/files?path=Jobs/a%26b%3Dc%20%231");
  rig.https->answer(200, R"({"bin_path":".bin/a"})");
  // An empty path is still sent as "path=", not left out.
  EXPECT_EQ(rig.api->bin("", {}), ".bin/a");
  EXPECT_EQ(lastSent(rig).line, "DELETE /api/files?path=");
}

namespace {

// Whether the flat reading of `key` agrees with the general one: the same
// value, or a refusal where the general way fails.
template <class T>
void expectSameReading(const FlatAnswer& flat, const Json& general, const char* key) {
  SCOPED_TRACE(key);
  // `get` has three outcomes: true with a value, true with `fast` still empty for an absent or
  // null key, and false for a value of another type.
  std::optional<T> fast;
  const bool read = flat.get(key, fast);
  std::optional<T> slow;
  bool decodes = true;
  try {
    // Throws where `get` returns false, so the flag from the catch can be compared with `read`.
    slow = json::optional<T>(general, key);
  } catch (const JsonDecodeError&) {
    decodes = false;
  }
  EXPECT_EQ(read, decodes);
  // The values are compared when both ways succeeded; after a refusal `fast` means nothing.
  if (read && decodes) {
    EXPECT_EQ(fast, slow);
  }
}

}  // namespace

TEST(FlatAnswerReading, ReadsWhatItCanAsTheGeneralWayDoesAndLeavesTheRestToIt) {
  // Between them these bodies hold odd spacing, -0, empty lists and texts, a number of 18 digits,
  // and keys given twice. For a repeated key both ways must settle on the same one, even when one
  // of the two values is null.
  const std::string read[] = {
      R"({"upload_id":"u1","chunk_size":8,"have":[0,2],"exists":false})",
      " {\t\"a\" : -0 ,\n\"b\":true,\"c\":false,\"d\":null,\"e\":[ ]\r} ",
      R"({"a":123456789012345678,"b":"Zoë 東京","c":[-1, 7],"d":"","e":"x"})",
      R"({"a":1,"a":null,"b":null,"b":"x","c":true,"c":5})",
      R"({})",
  };
  for (const auto& body : read) {
    SCOPED_TRACE(body);
    const auto flat = FlatAnswer::read(body);
    ASSERT_TRUE(flat);
    const Json general = json::parse(body);
    // Every key is asked for in all four types, so most of these reads test refusals. "none" is in
    // no body and tests the absent key.
    for (const char* key : {"a", "b", "c", "d", "e", "upload_id", "chunk_size", "have", "none"}) {
      expectSameReading<std::string>(*flat, general, key);
      expectSameReading<std::int64_t>(*flat, general, key);
      expectSameReading<bool>(*flat, general, key);
      expectSameReading<std::vector<std::int64_t>>(*flat, general, key);
      // A key holding null is present for both ways, although reading it gives no value.
      EXPECT_EQ(flat->absent(key), json::find(general, key) == nullptr);
    }
  }

  // Left to the general way: escapes, fractions, exponents, long or
  // zero-led numbers, nesting, text that is not JSON or not UTF-8.
  const std::string left[] = {
      R"({"a":"x\"y"})",
      R"({"a":"\u00e9"})",
      R"({"a":1.0})",
      R"({"a":1e3})",
      R"({"a":01})",
      R"({"a":-})",
      R"({"a":1234567890123456789})",
      R"({"a":-99999999999999999999})",
      R"({"a":[1,77777777777777777777]})",
      R"({"a":{}})",
      R"({"a":["x"]})",
      R"({"a":[1,]})",
      R"({"a":1}x)",
      R"({"a":1,})",
      R"({"a" 1})",
      R"([1])",
      "",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}",
      R"({"a":tru})",
      R"({"a":truex})",
      R"({"a":1 2})",
      std::string("{\"a\":1}\0", 8),
      R"({"a":"x)",
      "{",
  };
  for (const auto& body : left) {
    SCOPED_TRACE(body);
    // Refusing is not the same as calling the text bad: 1.0 and nested objects are good JSON, and
    // 1234567890123456789 fits 64 bits but has 19 digits, one past the limit. The text built with
    // length 8 is the 7 characters of {"a":1} and a zero byte, which must not be mistaken for the
    // end.
    EXPECT_FALSE(FlatAnswer::read(body));
  }
}
