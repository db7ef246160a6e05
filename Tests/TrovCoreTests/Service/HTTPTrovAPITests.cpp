/*
 * Checks how HTTPTrovAPI builds requests, chooses a route and turns outcomes into results, using
 * scripted answers from a Rig. Answers are queued before the calls that use them and are taken in
 * order, while the HTTPS session and the node side each record what they were sent. A request may
 * go to a LAN node once that node has proven itself; a node failure sends the same request over
 * HTTPS, whereas a refusal or a cancellation ends the call. The last test covers chunk addresses,
 * which the client remembers per upload from the begin answer.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "Platform/Cancelled.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCoreTests/Service/ClientRig.hpp"

using namespace trov;
using namespace trov::test;

TEST(HTTPTrovAPIClient, SessionCarriesTheClientsHeadersAndLimits) {
  Rig rig(kBase, "Finder");
  const auto& config = *rig.https->configuration;
  // These two headers belong to the session, which is why the per-request header checks further
  // down do not list them.
  EXPECT_EQ(config.additionalHeaders,
            (HttpHeaders{{"User-Agent", "TrovTransfer/1.0 (macOS)"}, {"X-Trov-Via", "Finder"}}));
  EXPECT_EQ(config.requestTimeout, Seconds(90));
  // 604,800 seconds is seven days, so a long transfer is bounded separately from the 90-second
  // request timeout.
  EXPECT_EQ(config.resourceTimeout, Seconds(604'800));
  EXPECT_EQ(config.maxConnectionsPerHost, 6);
  EXPECT_EQ(rig.api->stallWatch(), (StallWatch{45.0, 180.0}));
}

TEST(HTTPTrovAPIRequestCore, BuildsOneRequestFromPathTokenAndBody) {
  Rig rig("https://files.example.com/trov/");
  // One answer per call, in the same order as the four calls below.
  rig.https->answer(200, R"({"email":"a@b"})");
  rig.https->answer(201, R"({"path":"Jobs/New"})");
  rig.https->answer(200, R"({"job_id":"J1"})");
  rig.https->answer(204, "");

  rig.api->whoami({});
  rig.api->createFolder("Jobs/New", {});
  rig.api->finish("u1", {});
  rig.api->cancel("u1", {});

  const auto sent = rig.https->sent();
  ASSERT_EQ(sent.size(), 4u);
  // The service address's own path is not part of API addresses.
  EXPECT_EQ(sent[0].url, "https://files.example.com/api/whoami");
  EXPECT_EQ(sent[0].method, "GET");
  // The request sets its own 60 seconds, shorter than the session's 90.
  EXPECT_EQ(sent[0].timeout, Seconds(60));
  EXPECT_EQ(sent[0].headers, (HttpHeaders{{"Authorization", "Bearer tok"}}));
  EXPECT_EQ(sent[0].body, "");

  EXPECT_EQ(sent[1].method, "POST");
  EXPECT_EQ(sent[1].headers,
            (HttpHeaders{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}));
  EXPECT_EQ(sent[1].body, R"({"path":"Jobs/New"})");

  // A POST without a body says so; a DELETE does not.
  EXPECT_EQ(sent[2].headers,
            (HttpHeaders{{"Authorization", "Bearer tok"}, {"Content-Length", "0"}}));
  EXPECT_EQ(sent[3].method, "DELETE");
  EXPECT_EQ(sent[3].headers, (HttpHeaders{{"Authorization", "Bearer tok"}}));
  // The token is asked for once per request and not cached between calls, so a changed token takes
  // effect on the next one.
  EXPECT_EQ(rig.tokenAsks, 4);
}

TEST(HTTPTrovAPIRequestCore, NoTokenSendsNothing) {
  Rig rig;
  // The node gives the client a second possible route, so the test can show that a missing token
  // stops the call before either is tried, proof included.
  rig.addNode();
  rig.token.reset();
  EXPECT_EQ(apiError([&] { rig.api->whoami({}); }), TrovAPIError::notConnected());
  EXPECT_EQ(apiError([&] { rig.api->bin("Jobs/a", {}); }), TrovAPIError::notConnected());
  EXPECT_TRUE(rig.https->sent().empty());
  EXPECT_TRUE(rig.nodeCalls.empty());
}

TEST(HTTPTrovAPIRequestCore, RequestsWithoutTheTokenNeverAskForIt) {
  Rig rig;
  rig.https->answer(401, R"({"error":"Bad code."})");
  // A claim carries no token, so its 401 means a bad code: the service's message is kept and no
  // sign-out code is attached.
  EXPECT_EQ(apiError([&] { rig.api->claim("ABCD2345", "Studio", {}); }),
            TrovAPIError::unauthorized("Bad code."));
  EXPECT_EQ(rig.tokenAsks, 0);
  EXPECT_EQ(rig.https->sent()[0].headers, (HttpHeaders{{"Content-Type", "application/json"}}));
}

TEST(HTTPTrovAPIRequestCore, ABodyJSONCannotCarryIsRefusedBeforeSending) {
  Rig rig;
  // JSON has no form for NaN, so the modification time cannot be written. The error kind is
  // badResponse even though no answer was ever received.
  const auto e = apiError([&] { rig.api->begin("a", 1, "ff", std::nan(""), false, {}); });
  EXPECT_EQ(e.kind(), TrovAPIError::Kind::badResponse);
  EXPECT_TRUE(rig.https->sent().empty());
}

TEST(HTTPTrovAPIRequestCore, FailuresOfTheSessionBecomeTransportOrCancelled) {
  Rig rig;
  // The first two failures are given the client's own wording, while the certificate failure
  // passes on the session's message.
  rig.https->fail(UrlErrorCode::networkConnectionLost);
  rig.https->fail(UrlErrorCode::timedOut);
  rig.https->fail(UrlErrorCode::serverCertificateUntrusted,
                  "The certificate for this server is invalid.");
  EXPECT_EQ(apiError([&] { rig.api->whoami({}); }),
            TrovAPIError::transport("The connection dropped."));
  EXPECT_EQ(apiError([&] { rig.api->whoami({}); }),
            TrovAPIError::transport("The connection timed out."));
  EXPECT_EQ(apiError([&] { rig.api->whoami({}); }),
            TrovAPIError::transport("The certificate for this server is invalid."));

  // A stopped call ends as Cancelled whatever the session says, and a
  // transport failure of the poll is only "unreachable".
  std::stop_source stop;
  // Stops the call from inside the session and then reports a lost connection, so both outcomes
  // compete and the stop must win.
  rig.https->then([&](const HttpRequest&, std::stop_token) -> HttpResponse {
    stop.request_stop();
    throw UrlError(UrlErrorCode::networkConnectionLost, "lost");
  });
  EXPECT_THROW(rig.api->whoami(stop.get_token()), Cancelled);
  // No stop was requested here. The poll turns transport failures into Unreachable, but must let a
  // thrown Cancelled through.
  rig.https->then([](const HttpRequest&, std::stop_token) -> HttpResponse { throw Cancelled(); });
  EXPECT_THROW(rig.api->pollDeviceSignIn("n", {}), Cancelled);
  rig.https->fail(UrlErrorCode::notConnectedToInternet);
  EXPECT_EQ(rig.api->pollDeviceSignIn("n", {}), (DevicePoll{DevicePoll::Unreachable{}}));
}

TEST(HTTPTrovAPIRequestCore, A401OnlyCountsForRequestsThatCarryTheToken) {
  Rig rig;
  // The answer holds neither a message nor a code, only the sign_out flag, yet the error comes out
  // with the sign-out code.
  rig.https->answer(401, R"({"sign_out":true})");
  EXPECT_EQ(apiError([&] { rig.api->sharesSupported({}); }),
            TrovAPIError::unauthorized(std::nullopt, "TROV-4100"));
  // Other statuses stay plain server errors with their message, including this 409, which carries
  // no conflict flag.
  for (int status : {404, 409, 429, 503}) {
    rig.https->answer(status, R"({"error":"said"})");
    EXPECT_EQ(apiError([&] { rig.api->whoami({}); }), TrovAPIError::server(status, "said"));
  }
}

TEST(HTTPTrovAPINodes, AProvenNodeCarriesTheRequestWithItsOwnHeaders) {
  Rig rig;
  rig.addNode();
  rig.nodeAnswer(401, R"({"error":"who?"})");  // the proof: a JSON refusal counts
  rig.nodeAnswer(201, R"({"path":"Jobs/X"})");
  EXPECT_EQ(rig.api->createFolder("Jobs/X", {}), "Jobs/X");

  ASSERT_EQ(rig.nodeCalls.size(), 2u);
  // An unproven node is first asked for whoami, whatever the real request is; the folder request
  // follows only after that proof.
  const auto& probe = rig.nodeCalls[0];
  EXPECT_EQ(probe.method, "GET");
  EXPECT_EQ(probe.route.requestTarget(), "/api/whoami");
  EXPECT_EQ(probe.headers, (LANTransfer::Headers{{"Accept", "application/json"},
                                                 {"Authorization", "Bearer tok"}}));
  const auto& call = rig.nodeCalls[1];
  EXPECT_EQ(call.method, "POST");
  EXPECT_EQ(call.route.host, "node.files.example.com");
  EXPECT_EQ(call.route.requestTarget(), "/api/folders");
  // Node calls spell out Accept and do not carry the session's User-Agent or X-Trov-Via.
  EXPECT_EQ(call.headers, (LANTransfer::Headers{{"Accept", "application/json"},
                                                {"Authorization", "Bearer tok"},
                                                {"Content-Type", "application/json"}}));
  EXPECT_EQ(call.body, R"({"path":"Jobs/X"})");
  EXPECT_TRUE(rig.https->sent().empty());
  EXPECT_TRUE(rig.router->isAPIVerified("node.files.example.com"));

  // Proven once: the next call goes straight to the node, and any status it
  // gives is the answer.
  rig.nodeAnswer(500, "{}");
  EXPECT_EQ(apiError([&] { rig.api->whoami({}); }), TrovAPIError::server(500));
  EXPECT_EQ(rig.nodeCalls.size(), 3u);
  // A 500 is an answer given by the service through the node and not a failure of the node, so
  // there is no penalty and no second try over HTTPS.
  EXPECT_FALSE(rig.router->isBad("node.files.example.com", rig.clock.now()));
  EXPECT_TRUE(rig.https->sent().empty());
}

TEST(HTTPTrovAPINodes, AFailingNodeIsPenalisedAndTheSameRequestGoesOverHttps) {
  using F = LANTransfer::Failure;
  // Every failure in this list means no usable answer came back, which is what allows the request
  // to be repeated elsewhere.
  for (const F& failure : {F::connect("refused"), F::certificate(), F::shortBody(),
                           F::badAnswer("garbled"), F::status(0, "x")}) {
    SCOPED_TRACE(failure.errorDescription());
    // A fresh rig for each failure keeps one penalty from affecting the next round.
    Rig rig;
    rig.addNode();
    // Marking the node as proven skips the proof, so the single scripted failure hits the real
    // request.
    rig.router->setAPIVerified("node.files.example.com");
    rig.nodeFails(failure);
    rig.https->answer(200, R"({"exists":true})");

    EXPECT_EQ(rig.api->begin("Jobs/a.mov", 12, "ff", 1.5, true, {}),
              (BeginResult{BeginResult::Exists{}}));

    ASSERT_EQ(rig.nodeCalls.size(), 1u);
    const auto sent = rig.https->sent();
    ASSERT_EQ(sent.size(), 1u);
    // The repeat must keep the method and body unchanged; only the headers differ, as Accept is
    // not set over HTTPS.
    EXPECT_EQ(sent[0].method, rig.nodeCalls[0].method);
    EXPECT_EQ(sent[0].url, "https://files.example.com/api/upload/begin");
    EXPECT_EQ(sent[0].body, rig.nodeCalls[0].body);
    EXPECT_EQ(sent[0].headers,
              (HttpHeaders{{"Authorization", "Bearer tok"}, {"Content-Type", "application/json"}}));
    EXPECT_TRUE(rig.router->isBad("node.files.example.com", rig.clock.now()));
    // The penalty lasts about a minute by the rig's clock: still in force at once, over after 61
    // seconds.
    rig.clock.advance(toDuration(Seconds(61)));
    EXPECT_FALSE(rig.router->isBad("node.files.example.com", rig.clock.now()));
  }
}

TEST(HTTPTrovAPINodes, RefusalAndCancellationThroughANodeEndTheCall) {
  Rig rig;
  rig.addNode();
  rig.router->setAPIVerified("node.files.example.com");
  // A 401 is the service's verdict on the token, so asking again over HTTPS would gain nothing.
  rig.nodeAnswer(401, R"({"error":"Revoked.","code":"TROV-4100"})");
  EXPECT_EQ(apiError([&] { rig.api->whoami({}); }),
            TrovAPIError::unauthorized("Revoked.", "TROV-4100"));

  // Cancellation can reach the client as a failure value or as a thrown Cancelled. Both must end
  // the call without penalising the node.
  rig.nodeFails(LANTransfer::Failure::cancelled());
  EXPECT_THROW(rig.api->whoami({}), Cancelled);
  rig.nodeAnswers.push_back([]() -> LANTransfer::Response { throw Cancelled(); });
  EXPECT_THROW(rig.api->whoami({}), Cancelled);

  EXPECT_TRUE(rig.https->sent().empty());
  EXPECT_FALSE(rig.router->isBad("node.files.example.com", rig.clock.now()));
}

TEST(HTTPTrovAPINodes, ANodeThatFailsItsProofIsLeftAloneForAMinute) {
  Rig rig;
  rig.addNode();
  // Status 200 is not enough for a proof: the body is not JSON. The 401 with a JSON body in the
  // earlier test did pass.
  rig.nodeAnswer(200, "<html>welcome</html>");
  // Two HTTPS answers are needed, since the first call falls back after the failed proof and the
  // second skips the penalised node.
  rig.https->answer(200, "{}");
  rig.https->answer(200, "{}");

  rig.api->whoami({});
  rig.api->whoami({});
  EXPECT_EQ(rig.nodeCalls.size(), 1u);  // the failed proof only
  EXPECT_EQ(rig.https->sent().size(), 2u);
  EXPECT_FALSE(rig.router->isAPIVerified("node.files.example.com"));

  // No token: the proof goes without Authorization.
  rig.clock.advance(toDuration(Seconds(61)));
  rig.token.reset();
  // The first answer serves the renewed proof, due now that the penalty is over, and the second
  // serves the poll itself.
  rig.nodeAnswer(200, "{}");
  rig.nodeAnswer(200, R"({"state":"pending"})");
  EXPECT_EQ(rig.api->pollDeviceSignIn("n1", {}), (DevicePoll{DevicePoll::Pending{}}));
  EXPECT_EQ(rig.nodeCalls[1].headers, (LANTransfer::Headers{{"Accept", "application/json"}}));
  EXPECT_EQ(rig.nodeCalls[2].headers, (LANTransfer::Headers{{"Accept", "application/json"}}));
}

TEST(HTTPTrovAPINodes, OnlyTheServicesOwnHostIsRouted) {
  Rig rig;
  rig.addNode();
  rig.router->setAPIVerified("node.files.example.com");
  // The node is already proven, so only the foreign host can be the reason for getting no route.
  // Host names are compared without regard to case.
  EXPECT_EQ(rig.api->lanAPIRoute("https://other.example.com/api/whoami", {}), std::nullopt);
  EXPECT_TRUE(rig.api->lanAPIRoute("https://FILES.example.com/api/whoami", {}).has_value());
  EXPECT_TRUE(rig.nodeCalls.empty());

  // A plain http service is never routed to a node.
  Rig plain("http://files.example.com/");
  plain.addNode();
  plain.router->setAPIVerified("node.files.example.com");
  plain.api->whoami({});
  EXPECT_TRUE(plain.nodeCalls.empty());
}

TEST(HTTPTrovAPIChunkTargets, BaseFromTheBeginAnswerOrTheServicesOwnPath) {
  Rig rig("https://files.example.com/trov");
  // Scripts a begin answer for the given id and runs begin, so the client records that upload's
  // chunk address. An empty chunkURL leaves the field out.
  const auto beginWith = [&](const std::string& id, const std::string& chunkURL) {
    nlohmann::json answer{{"upload_id", id}, {"chunk_size", 8}};
    if (!chunkURL.empty()) answer["chunk_url"] = chunkURL;
    rig.https->answer(200, answer.dump());
    rig.api->begin("a", 1, "ff", 0, false, {});
  };

  // Before any begin, chunks go through the service itself. Unlike API addresses, this one keeps
  // the /trov path.
  EXPECT_EQ(rig.api->chunkTarget("u1", 0),
            (HTTPTrovAPI::ChunkTarget{"https://files.example.com/trov/api/upload/u1/0", true}));
  beginWith("u1", "https://store.example.net/put/u1?sig=abc");
  beginWith("u2", "https://store.example.net/slot/");
  beginWith("u3", "https://store.example.net?sig=x");
  // The chunk index becomes an extra path segment placed before the query, so put/u1?sig=abc with
  // index 3 gives put/u1/3?sig=abc.
  EXPECT_EQ(rig.api->chunkTarget("u1", 3),
            (HTTPTrovAPI::ChunkTarget{"https://store.example.net/put/u1/3?sig=abc", false}));
  // The slash and index are appended as they are, so a base that already ends in a slash gets a
  // double one.
  EXPECT_EQ(rig.api->chunkTarget("u2", 0),
            (HTTPTrovAPI::ChunkTarget{"https://store.example.net/slot//0", false}));
  EXPECT_EQ(rig.api->chunkTarget("u3", 2).url, "https://store.example.net/2?sig=x");

  // A later begin without a usable address forgets the old one.
  beginWith("u1", "not an address");
  EXPECT_TRUE(rig.api->chunkTarget("u1", 3).viaApp);
  // Addresses are kept per upload, so forgetting the one for u1 leaves u2 untouched.
  EXPECT_FALSE(rig.api->chunkTarget("u2", 0).viaApp);
  beginWith("u2", "");
  EXPECT_TRUE(rig.api->chunkTarget("u2", 0).viaApp);

  // An upload id is one path segment, whatever it holds.
  EXPECT_EQ(rig.api->chunkTarget("../../api/whoami?", 1).url,
            "https://files.example.com/trov/api/upload/..%2F..%2Fapi%2Fwhoami%3F/1");
}
