/*
 * Checks the faults a local service can be told to commit, and what a client sees of each. A rule
 * is JSON that names a path, perhaps a method, and what goes wrong; most tests add one to a
 * service of their own, send requests that match it and look at the answer or the connection
 * error. Rules are used up as they fire, so the order and number of requests matter in each test.
 * The first two tests need no service: they try the path patterns and the refusal of bad rules
 * directly.
 */
#include <gtest/gtest.h>

#include <thread>

#include "FaultScript.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/Json.hpp"
#include "ServiceClient.hpp"
#include "ServiceStore.hpp"
#include "Support/UrlFailure.hpp"

namespace trov::test {
namespace {

using nlohmann::json;
using service::FaultRule;
using service::sha256Hex;

// A star also runs across slashes, so one pattern covers "abc/finish". The pattern has to match
// the whole path: one that ends in "/1" does not take "/12".
TEST(FaultTests, GlobPatterns) {
  using service::globMatch;
  EXPECT_TRUE(globMatch("*", "/api/whoami"));
  EXPECT_TRUE(globMatch("/api/upload/*/1", "/api/upload/abc/1"));
  EXPECT_FALSE(globMatch("/api/upload/*/1", "/api/upload/abc/12"));
  EXPECT_TRUE(globMatch("/api/upload/*", "/api/upload/abc/finish"));
  EXPECT_TRUE(globMatch("/api/*/finish", "/api/upload/abc/finish"));
  EXPECT_FALSE(globMatch("/api/whoami", "/api/whoami2"));
}

TEST(FaultTests, RulesAreCheckedWhenAdded) {
  service::FaultScript script;
  // One mistake each: an unknown action, zero times, a redirect with nothing more, a status out of
  // range, a count given as text, and JSON that is no object.
  for (const char* bad : {R"({"action":"explode"})", R"({"action":"status","times":0})",
                          R"({"action":"redirect"})", R"({"action":"status","status":42})",
                          R"({"action":"drop","after_bytes":"ten"})", R"("status")"}) {
    EXPECT_THROW(script.addJson(json::parse(bad)), std::invalid_argument) << bad;
  }
  // A refused rule leaves nothing behind in the script.
  EXPECT_TRUE(script.rules().empty());
}

TEST(FaultTests, AStatusMisbehavesABoundedNumberOfTimesAfterTheSkipped) {
  LocalTrovService trov;
  ServiceClient api(trov);
  // The first request is skipped, the next two get 503 and the fourth is answered as usual.
  trov.addFault(R"({"method":"GET","path":"/api/whoami","skip":1,"times":2,"status":503})");
  std::vector<int> statuses;
  for (int i = 0; i < 4; ++i) statuses.push_back(api.get("api/whoami").status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));
  auto rule = trov.faults().front();
  // Three and not four: a rule that is used up no longer counts requests, though it stays in the
  // list.
  EXPECT_EQ(rule.seen, 3);
  EXPECT_EQ(rule.fired, 2);
}

TEST(FaultTests, StatusBodiesCarryWhatTheClientReads) {
  LocalTrovService trov;
  ServiceClient api(trov);
  // Three rules for one path take turns: each fires once, as no "times" is given, and then the
  // next one has its go. The fourth request finds none left.
  trov.addFault(R"([{"path":"/api/tags","status":401},
                    {"path":"/api/tags","status":409,"body":{"error":"taken","conflict":true}},
                    {"path":"/api/tags","action":"garbage"}])");
  auto signOut = api.get("api/tags");
  EXPECT_EQ(signOut.status, 401);
  // The 401 rule gives no body, so "sign_out" comes from the service itself.
  EXPECT_EQ(signOut.json()["sign_out"], true);
  auto taken = api.get("api/tags");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.json(), json({{"error", "taken"}, {"conflict", true}}));
  auto garbage = api.get("api/tags");
  // Garbage arrives with a status of 200, so a client notices it only when it parses the body.
  EXPECT_EQ(garbage.status, 200);
  EXPECT_THROW((void)garbage.json(), json::parse_error);
  EXPECT_EQ(api.get("api/tags").status, 200);
}

TEST(FaultTests, FaultsCanBeAddedAndReadThroughTheControlAddress) {
  LocalTrovService trov;
  ServiceClient api(trov);
  EXPECT_EQ(api.post("control/faults", json{{"path", "/api/whoami"}, {"status", 429}}).status, 201);
  EXPECT_EQ(api.post("control/faults", json{{"action", "nope"}}).status, 400);
  EXPECT_EQ(api.get("api/whoami").status, 429);
  auto listed = api.get("control/faults").json()["faults"];
  // Just the good rule is listed; the one answered with 400 was not added.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["fired"], 1);
  EXPECT_EQ(api.del("control/faults").status, 200);
  EXPECT_TRUE(trov.faults().empty());
}

TEST(FaultTests, ADroppedChunkIsNotKeptAndTheConnectionIsLost) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string bytes(100'000, 'z');
  json body = {
      {"path", "Jobs/d.bin"}, {"size", bytes.size()}, {"sha256", sha256Hex(bytes)}, {"mtime", 1.0}};
  std::string id = api.post("api/upload/begin", body).json()["upload_id"];
  // Twice: a client may send a request again, once, on a fresh connection
  // when a kept-alive one ends before any answer.
  trov.addFault(
      R"({"method":"PUT","path":"/api/upload/*/0","action":"drop","after_bytes":1000,"times":2})");
  EXPECT_EQ(urlFailureOf([&] { api.put("api/upload/" + id + "/0", bytes.substr(0, 65536)); }),
            UrlErrorCode::networkConnectionLost);
  // Beginning again with the same body shows what the open upload holds. The cut chunk had 1,000
  // of its 65,536 bytes read and must not count as held.
  EXPECT_EQ(api.post("api/upload/begin", body).json()["have"], json::array());
  // The next try goes through.
  EXPECT_EQ(api.put("api/upload/" + id + "/0", bytes.substr(0, 65536)).status, 200);
}

TEST(FaultTests, AStalledReadOrAWithheldAnswerTripsTheClientsTimeOut) {
  LocalTrovService trov;
  // One second keeps the test short, as both requests below have to run into it.
  auto session = makeHttpSession({.requestTimeout = Seconds(1.0)});
  std::string url = trov.baseURL() + "control/echo";
  // Here the service stops reading after 10 of 500,000 bytes. The later rule is for a small body
  // and only keeps back the answer; both must look the same to the client.
  trov.addFault(R"({"path":"/control/echo","action":"stall_read","after_bytes":10})");
  EXPECT_EQ(urlFailureOf([&] {
              session->data({.method = "POST", .url = url, .body = std::string(500'000, 'a')}, {});
            }),
            UrlErrorCode::timedOut);
  trov.addFault(R"({"path":"/control/echo","action":"no_answer"})");
  EXPECT_EQ(urlFailureOf([&] { session->data({.method = "POST", .url = url, .body = "b"}, {}); }),
            UrlErrorCode::timedOut);
}

TEST(FaultTests, ChunkAddressesOnAnotherHostTakeChunksWithoutTheToken) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string bytes(70'000, 'c');
  trov.addFault(R"({"path":"/api/upload/begin","action":"chunk_host"})");
  auto start = api.post("api/upload/begin", json{{"path", "Jobs/h.bin"},
                                                 {"size", bytes.size()},
                                                 {"sha256", sha256Hex(bytes)},
                                                 {"mtime", 2.0}})
                   .json();
  std::string id = start["upload_id"];
  std::string base = start["chunk_url"];
  EXPECT_EQ(base, "http://localhost:" + std::to_string(trov.port()) + "/chunks/" + id);
  // The false leaves out the token. The 70,000 bytes make chunk 0 of 65,536 and chunk 1 of 4,464,
  // so index 9 below is out of range and refused.
  EXPECT_EQ(api.put(base + "/0", bytes.substr(0, 65536), false).status, 200);
  EXPECT_EQ(api.put(base + "/1", bytes.substr(65536), false).status, 200);
  EXPECT_EQ(api.put(base + "/9", "x", false).status, 400);
  EXPECT_EQ(api.post("api/upload/" + id + "/finish").status, 200);
  // The finish is answered before the check has ended, so the state is read only after this wait.
  trov.waitForChecks();
  EXPECT_EQ(api.get("api/upload/" + id).json()["state"], "done");
}

TEST(FaultTests, AForgottenUploadIsGone) {
  LocalTrovService trov;
  ServiceClient api(trov);
  std::string bytes(10, 'f');
  std::string id = api.post("api/upload/begin", json{{"path", "Jobs/f.bin"},
                                                     {"size", bytes.size()},
                                                     {"sha256", sha256Hex(bytes)},
                                                     {"mtime", 2.0}})
                       .json()["upload_id"];
  ASSERT_EQ(api.put("api/upload/" + id + "/0", bytes).status, 200);
  trov.addFault(R"({"path":"/api/upload/*/finish","action":"forget_upload"})");
  EXPECT_EQ(api.post("api/upload/" + id + "/finish").status, 404);
  // The rule's pattern ends in "/finish" and does not match this request, so the 404 shows that
  // the upload itself is gone.
  EXPECT_EQ(api.get("api/upload/" + id).status, 404);
}

TEST(FaultTests, ADelayHoldsTheAnswerThenGivesIt) {
  LocalTrovService trov;
  ServiceClient api(trov);
  trov.addFault(R"({"path":"/api/whoami","action":"delay","delay_ms":300})");
  // Taken before the request is sent, so the whole hold falls inside the measured time. Only a
  // lower bound is checked, which a slow machine cannot break.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(api.get("api/whoami").status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
}

// Without a time, a delay holds the request until the faults are cleared,
// however long, and then carries it out: a change that reaches the trov
// after its client has gone.
TEST(FaultTests, ADelayWithoutATimeCarriesTheRequestOutOnceTheFaultsAreCleared) {
  LocalTrovService trov;
  ServiceClient api(trov);
  trov.addFault(R"({"method":"POST","path":"/api/folders","action":"delay"})");
  // The post blocks until the faults are cleared, so it needs a thread of its own.
  std::thread held([&] { api.post("api/folders", json{{"path", "Jobs/Held"}}); });
  // Waits until the service has noted the request; clearing the faults earlier could let it pass
  // without ever being held.
  while (trov.requests().empty() || trov.requests().back().path != "/api/folders")
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Gives a request that was not held time to make the folder, which the next check would then
  // find.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THROW(trov.store().itemAt("Jobs/Held"), service::ServiceError);
  trov.clearFaults();
  // The folder is looked for only after the answer has come. The join is also a must: destroying a
  // thread that is still joinable ends the program.
  held.join();
  EXPECT_NO_THROW(trov.store().itemAt("Jobs/Held"));
}

}  // namespace
}  // namespace trov::test
