/*
 * Tests of LANTransfer in three layers, each with less real machinery than the one before. The
 * first sends requests to a TLS server on the loopback address, so certificates, silence and
 * cancellation are met for real. The second feeds scripted bytes to readResponse and checks the
 * text head builds, with no connector involved. The third runs request, put and get through a fake
 * connector: a test first queues a scripted stream with expect, then makes the call, then looks at
 * the recorded writes. Time in that last layer comes from a manual clock, so paced uploads move
 * only when a test advances it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <variant>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Support/Eventually.hpp"
#include "Support/FakeTls.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TlsTestServer.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"
#include "TrovCore/Nodes/LANTransfer.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::ScriptedTlsStream;
using Failure = LANTransfer::Failure;

const test::TestCertificateAuthority& authority() {
  return test::TestCertificateAuthority::shared();
}

// The port is not checked here, so values such as 70,000 and -1 reach LANTransfer as they are. The
// address goes into the URL without brackets, which suits IPv4 literals only.
LANRoute routeTo(const std::string& ip, std::int64_t port, const std::string& host,
                 const std::string& target = "/api/whoami") {
  return LANRoute{"https://" + ip + ":" + std::to_string(port) + target, ip, port, host, target};
}

// The failure a call throws, or nothing when it returns.
template <class Call>
std::optional<Failure> failureOf(Call call) {
  // Only Failure is turned into a value. Any other exception, such as Cancelled or FileError where
  // it is not a Failure, passes through and fails the test, which is why those are checked with
  // EXPECT_THROW instead.
  try {
    call();
  } catch (const Failure& f) {
    return f;
  }
  return std::nullopt;
}

// ---- against a TLS node on 127.0.0.1 ----------------------------------------

class LANTransferTlsTests : public ::testing::Test {
 protected:
  // The test authority is the one anchor, so a node passes only with a certificate that leads back
  // to it. The system's own roots play no part in these cases.
  LANTransfer transfer{makeTlsConnector({TlsTrust::anchors({authority().certificatePem()})})};
};

TEST_F(LANTransferTlsTests, GoodExchangeReadsStatusHeadersAndBody) {
  std::string seenHead, seenBody;
  // The certificate is for node.example.test while the route says Node.Example.test: the name
  // check ignores case, yet the Host line keeps the spelling of the route. The handler reads the
  // head and then exactly the 7 bytes of {"a":1} before it answers, so both strings are filled by
  // the time request has its response.
  test::TlsTestServer node(authority().issue({"node.example.test"}), [&](auto& c) {
    seenHead = c.readHead();
    seenBody = c.read(7);
    c.write(
        "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Twice: one\r\n"
        "  x-twice :  two \r\nContent-Length: 2\r\n\r\n{}");
  });

  const auto response =
      transfer.request("POST", routeTo("127.0.0.1", node.port(), "Node.Example.test"),
                       {{"Authorization", "Bearer t"}}, std::string(R"({"a":1})"));

  EXPECT_EQ(response.status, 201);
  // Header names come back in lower case and both names and values lose the spaces around them.
  // When a name is repeated the later value wins: X-Twice is first "one", then "two", and the map
  // holds "two".
  EXPECT_EQ(
      response.headers,
      (std::map<std::string, std::string>{
          {"content-type", "application/json"}, {"x-twice", "two"}, {"content-length", "2"}}));
  EXPECT_EQ(response.body, "{}");
  EXPECT_EQ(seenHead,
            "POST /api/whoami HTTP/1.1\r\nHost: Node.Example.test\r\nConnection: close\r\n"
            "User-Agent: Trov/1.0 (macOS; LAN)\r\nAuthorization: Bearer t\r\n"
            "Content-Length: 7\r\n\r\n");
  EXPECT_EQ(seenBody, R"({"a":1})");
}

TEST_F(LANTransferTlsTests, ANodeThatDoesNotProveItsNameIsRefused) {
  struct Case {
    const char* what;
    test::TestIdentity identity;
  };
  // Each case spoils one thing and leaves the rest good: the name, the issuer, or the validity
  // period. That way a check that was dropped shows up under its own label.
  const Case cases[] = {
      {"a certificate for another name", authority().issue({"other.example.test"})},
      {"a self-signed certificate",
       test::TestCertificateAuthority::selfSigned({"node.example.test"})},
      {"an expired certificate", authority().issue({"node.example.test"}, test::Validity::expired)},
  };
  for (const auto& c : cases) {
    bool answered = false;
    test::TlsTestServer node(c.identity, [&](auto&) { answered = true; });
    const auto failure = failureOf([&] {
      transfer.request("GET", routeTo("127.0.0.1", node.port(), "node.example.test"), {}, {});
    });
    ASSERT_TRUE(failure) << c.what;
    // The three causes give one and the same failure, so a caller cannot tell a wrong name from an
    // expired certificate.
    EXPECT_EQ(*failure, Failure::certificate()) << c.what;
    EXPECT_STREQ(failure->what(), "The node on this network did not prove its name.");
    // The handler would run once a connection was up. That it did not shows the refusal comes
    // during the handshake, before the request and any Authorization header in it could be sent.
    EXPECT_FALSE(answered) << c.what;
  }
}

TEST_F(LANTransferTlsTests, ANodeThatGoesQuietIsAConnectFailure) {
  // A separate transfer with a 300 ms limit, so that the silence ends quickly. The fixture's
  // transfer keeps the connector's defaults.
  LANTransfer impatient{makeTlsConnector(
      {TlsTrust::anchors({authority().certificatePem()}), std::chrono::seconds(5), 300ms})};
  test::TlsTestServer node(authority().issue({"node.example.test"}), [](auto& c) {
    c.readHead();
    c.goQuiet();
  });
  const auto failure = failureOf([&] {
    impatient.request("GET", routeTo("127.0.0.1", node.port(), "node.example.test"), {}, {});
  });
  ASSERT_TRUE(failure);
  // The handshake succeeded and the node even read the head, but silence afterwards is still
  // reported as a connect failure. Only the start of the sentence is compared, since the reason
  // after the colon is not fixed by this test.
  EXPECT_EQ(failure->kind(), Failure::Kind::connect);
  EXPECT_TRUE(
      failure->errorDescription().starts_with("Could not reach the node on this network: "));
}

TEST_F(LANTransferTlsTests, CancellationWakesAWaitingRequest) {
  // The node reads the request and then says nothing, so the stop request is what has to end the
  // wait.
  test::TlsTestServer node(authority().issue({"node.example.test"}), [](auto& c) {
    c.readHead();
    c.goQuiet();
  });
  std::stop_source stop;
  // The stop is held back until a handshake has been counted; otherwise it could arrive before the
  // connection exists and test an early exit instead of the wake-up. The thread is declared after
  // the node and the stop source, so it is joined before either is destroyed.
  std::jthread canceller([&] {
    while (node.handshakes() == 0) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  // A stop during request surfaces as Cancelled, a different type from the Failure::cancelled()
  // that open gives for a token already stopped. Callers that handle both paths need to handle
  // both.
  EXPECT_THROW(transfer.request("GET", routeTo("127.0.0.1", node.port(), "node.example.test"), {},
                                {}, stop.get_token()),
               Cancelled);
}

TEST_F(LANTransferTlsTests, UnreachableNodes) {
  // A port above 65,535 or below zero is refused with a fixed reason rather than being cut down to
  // 16 bits, where 70,000 would turn into 4,464.
  EXPECT_EQ(failureOf([&] { transfer.open(routeTo("127.0.0.1", 70'000, "n")); }),
            Failure::connect("bad port"));
  EXPECT_EQ(failureOf([&] { transfer.open(routeTo("127.0.0.1", -1, "n")); }),
            Failure::connect("bad port"));

  int port;
  {
    // The server lives only for this block. It is given a free port, and once it is destroyed
    // nothing listens there, so the connection below is refused without a port number being
    // hard-coded.
    test::TlsTestServer closed(authority().issue({"n"}), [](auto&) {});
    port = static_cast<int>(closed.port());
  }
  const auto refused = failureOf([&] { transfer.open(routeTo("127.0.0.1", port, "n")); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind(), Failure::Kind::connect);

  // The port is still closed, yet the result is cancelled and not a connect failure: a token that
  // is already stopped takes precedence over the refusal.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(failureOf([&] { transfer.open(routeTo("127.0.0.1", port, "n"), stop.get_token()); }),
            Failure::cancelled());
}

// ---- the message layer, on scripted connections -------------------------------

struct Answer {
  const char* name;
  // Each string is handed over as one read, so a case can split the head or the body wherever it
  // likes.
  std::vector<std::string> chunks;
  // Whether the stream ends after the last chunk. With false the node has kept the connection
  // open, which shows that the reader decides from the bytes it has and does not need the end.
  bool ended;
  std::variant<LANTransfer::Response, Failure> expected;
};

TEST(LANTransferMessageTests, ReadsAnswersAsTheNodeProtocolSays) {
  // The opening text is 25 bytes, so 65,511 letters bring the head to exactly 65,536. The blank
  // line that closes a head is not counted towards the limit: this head plus its four closing
  // bytes is accepted, and one more letter is refused.
  const std::string fillLine = "HTTP/1.1 200 OK\r\nX-Fill: ";
  const std::string bigHead = fillLine + std::string(65'536 - fillLine.size(), 'a');
  ASSERT_EQ(bigHead.size(), 65'536u);
  using R = LANTransfer::Response;
  // The rules the cases pin down: the version must be HTTP/1.x and the status exactly three digits
  // without a sign. Repeated content lengths are accepted only when they agree. With a length, the
  // body must match it exactly, so 3 bytes for an announced 10 and 8 for an announced 5 both fail;
  // without one, it runs to the end of the stream. A body kept in memory may be 4,194,304 bytes.
  // One more is refused, and when the length is announced this happens before any body byte
  // arrives.
  const Answer answers[] = {
      {"status line without reason", {"HTTP/1.1 200\r\n\r\n"}, true, R{200, {}, ""}},
      {"no head", {std::string(100, 'x')}, true, Failure::badAnswer("no header")},
      {"head of exactly 65,536 bytes",
       {bigHead + "\r\n\r\n"},
       true,
       R{200, {{"x-fill", bigHead.substr(fillLine.size())}}, ""}},
      {"head over the limit", {bigHead + "b\r\n\r\n"}, true, Failure::badAnswer("header too long")},
      {"head over the limit, never ended",
       {bigHead + "bbbb", "more"},
       false,
       Failure::badAnswer("header too long")},
      {"bad status line", {"HTTP/1.1 OK\r\n\r\n"}, true, Failure::badAnswer("HTTP/1.1 OK")},
      {"status line alone", {"HTTP/1.1\r\n\r\n"}, true, Failure::badAnswer("HTTP/1.1")},
      {"HTTP/1.0 answer", {"HTTP/1.0 200 OK\r\n\r\n"}, true, R{200, {}, ""}},
      {"not HTTP/1.x", {"ICY 200 OK\r\n\r\n"}, true, Failure::badAnswer("ICY 200 OK")},
      {"HTTP/2", {"HTTP/2 200\r\n\r\n"}, true, Failure::badAnswer("HTTP/2 200")},
      {"negative status",
       {"HTTP/1.1 -200 OK\r\n\r\n"},
       true,
       Failure::badAnswer("HTTP/1.1 -200 OK")},
      {"signed status", {"HTTP/1.1 +200 OK\r\n\r\n"}, true, Failure::badAnswer("HTTP/1.1 +200 OK")},
      {"four-digit status", {"HTTP/1.1 2000\r\n\r\n"}, true, Failure::badAnswer("HTTP/1.1 2000")},
      {"two-digit status", {"HTTP/1.1 20\r\n\r\n"}, true, Failure::badAnswer("HTTP/1.1 20")},
      {"conflicting content lengths",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 5\r\n\r\nabcde"},
       true,
       Failure::badAnswer("content lengths 3 and 5")},
      {"one content length twice",
       {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\ncontent-length: 3\r\n\r\nabc"},
       true,
       R{200, {{"content-length", "3"}}, "abc"}},
      {"body in memory past its limit, no length",
       {"HTTP/1.1 200 OK\r\n\r\n", std::string(4 * 1'048'576, 'x'), "y"},
       false,
       Failure::badAnswer("body too large")},
      {"body in memory past its limit, announced",
       {"HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n"},
       false,
       Failure::badAnswer("body too large")},
      {"head not UTF-8", {"HTTP/1.1 200 \xff\r\n\r\n"}, true, Failure::badAnswer("header")},
      {"content length not a number",
       {"HTTP/1.1 200 OK\r\nContent-Length: five\r\n\r\nabc"},
       true,
       Failure::badAnswer("content length five")},
      {"negative content length",
       {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n"},
       true,
       Failure::badAnswer("content length -1")},
      {"no content length: read to the end",
       {"HTTP/1.1 200 OK\r\n\r\nab", "cd"},
       true,
       R{200, {}, "abcd"}},
      {"short body",
       {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
       true,
       Failure::shortBody()},
      {"bytes beyond the content length",
       {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n12345678"},
       false,
       Failure::badAnswer("more than the content length")},
      {"chunked body",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
       true,
       Failure::badAnswer("transfer encoding chunked")},
      {"complete at the content length, stream still open",
       {"HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\n12", "345"},
       false,
       R{404, {{"content-length", "5"}}, "12345"}},
      {"head split across chunks",
       {"HTTP/1.1 204 No", " Content\r", "\n\r", "\n"},
       true,
       R{204, {}, ""}},
  };
  for (const auto& a : answers) {
    test::ScriptedConnection connection(
        std::make_shared<ScriptedTlsStream>(ScriptedTlsStream::answer(a.chunks, a.ended)));
    try {
      // With no sink the body is collected into the response, which is what brings the in-memory
      // limit into play.
      const auto response = LANTransfer::readResponse(connection, {}, nullptr);
      // The alternative is checked before std::get, which would throw on the wrong one. ASSERT
      // leaves the whole test, so an answer where a failure was expected, or the reverse, stops
      // the table at that case, while a mere difference in value lets the rest run.
      ASSERT_TRUE(std::holds_alternative<R>(a.expected)) << a.name << ": answered";
      EXPECT_EQ(response, std::get<R>(a.expected)) << a.name;
    } catch (const Failure& f) {
      ASSERT_TRUE(std::holds_alternative<Failure>(a.expected)) << a.name << ": " << f.what();
      EXPECT_EQ(f, std::get<Failure>(a.expected)) << a.name << ": " << f.what();
    }
  }
}

TEST(LANTransferMessageTests, FailureSentences) {
  EXPECT_STREQ(Failure::badAnswer("HTTP/1.1 OK").what(),
               "The node on this network answered with something unexpected (HTTP/1.1 OK).");
  // The number is used only when the node gave no message of its own; otherwise its message is the
  // entire sentence.
  EXPECT_STREQ(Failure::status(404, "").what(), "The node answered 404.");
  EXPECT_STREQ(Failure::status(404, "Not there.").what(), "Not there.");
  EXPECT_STREQ(Failure::connect("bad port").what(),
               "Could not reach the node on this network: bad port");
  EXPECT_STREQ(Failure::shortBody().what(), "The node sent less than it said it would.");
  EXPECT_STREQ(Failure::cancelled().what(), "Cancelled.");
}

TEST(LANTransferMessageTests, HeadKeepsEveryPieceOnItsOwnLine) {
  // The URL and the last field differ on purpose: the request line takes its path and query, still
  // percent-encoded, from the URL and not from "/a b". Line breaks are removed from the host and
  // from header values, so what follows them stays on the same line and cannot become a header.
  // The Host line leaves out port 8443, and head adds no Content-Length by itself.
  const LANRoute route{"https://10.0.0.1:8443/a%20b?q=1", "10.0.0.1", 8443,
                       "node.example.test\r\nX-Host: evil", "/a b"};
  EXPECT_EQ(LANTransfer::head("PUT", route,
                              {{"Content-Type", "application/octet-stream"},
                               {"X-Note", "one\r\nX-Injected: two"}}),
            "PUT /a%20b?q=1 HTTP/1.1\r\nHost: node.example.testX-Host: evil\r\n"
            "Connection: close\r\nUser-Agent: Trov/1.0 (macOS; LAN)\r\n"
            "Content-Type: application/octet-stream\r\nX-Note: oneX-Injected: two\r\n\r\n");
}

TEST(LANTransferMessageTests, BodyIntoAFileWithProgress) {
  // The first chunk carries the end of the head together with the first two body bytes, and the
  // second is empty. The stream stays open, so the reader has to stop at the sixth byte.
  test::ScriptedConnection connection(std::make_shared<ScriptedTlsStream>(ScriptedTlsStream::answer(
      {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nab", "", "cdef"}, false)));
  std::string file;
  Progress progress;
  std::vector<std::int64_t> seen;
  const auto response = LANTransfer::readResponse(
      connection,
      [&](std::string_view bytes) {
        // The sink looks at the progress before it keeps its bytes: 0 when "ab" arrives and 2 when
        // "cdef" does. Two entries also show that the empty chunk causes no call.
        seen.push_back(progress.completedUnitCount());
        file += bytes;
      },
      &progress);
  // Bytes given to a sink are not kept in the response as well, so a large download does not build
  // up in memory.
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(file, "abcdef");
  EXPECT_EQ(progress.totalUnitCount(), 6);
  EXPECT_EQ(progress.completedUnitCount(), 6);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 2}));  // counted after each write
}

// ---- whole exchanges, on scripted connections ----------------------------------

class LANTransferExchangeTests : public ::testing::Test {
 protected:
  // A length of zero lets the exchange finish on the head alone.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  const LANRoute route = routeTo("10.0.0.9", 8443, "node.example.test", "/chunk/3");
  std::shared_ptr<test::FakeTlsConnector> connector = std::make_shared<test::FakeTlsConnector>();
  ManualClock clock;
  // The one manual clock fills both time arguments, so a test moves them together. Members are
  // built in order of declaration, so the connector and the clock have to stay above this line.
  LANTransfer transfer{connector, clock, clock};
  test::TempDir dir;
};

TEST_F(LANTransferExchangeTests, RequestFramesItsBody) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    const char* lastHeader;  // nullptr: no Content-Length
  };
  // An absent body and an empty one are different things. GET without a body sends no length, GET
  // with an empty string sends 0, and POST sends 0 even without a body, so the node need not guess
  // whether one follows.
  const Case cases[] = {
      {"POST", std::nullopt, "Content-Length: 0"},
      {"GET", std::nullopt, nullptr},
      {"GET", std::string(), "Content-Length: 0"},
      {"PATCH", std::string(120, 'j'), "Content-Length: 120"},
  };
  for (const auto& c : cases) {
    // A stream has to be queued before the call that uses it, and each round needs its own because
    // the connection is closed after one exchange.
    auto stream = connector->expect(ScriptedTlsStream::answer({ok}));
    transfer.request(c.method, route, {{"Accept", "application/json"}}, c.body);
    const auto writes = stream->writes();
    ASSERT_EQ(writes.size(), 1u);  // head and body in one send
    const std::string expectedHead = std::string(c.method) +
                                     " /chunk/3 HTTP/1.1\r\nHost: node.example.test\r\n"
                                     "Connection: close\r\nUser-Agent: Trov/1.0 (macOS; LAN)\r\n"
                                     "Accept: application/json\r\n" +
                                     (c.lastHeader ? std::string(c.lastHeader) + "\r\n" : "") +
                                     "\r\n";
    EXPECT_EQ(writes[0], expectedHead + c.body.value_or("")) << c.method;
    EXPECT_TRUE(stream->closed());
  }
  // The address and the name travel separately: the connector is told to dial the IP and given the
  // host as the server name, so the name never has to resolve on this network.
  const auto endpoint = connector->endpoints().back();
  EXPECT_EQ(endpoint.address, "10.0.0.9");
  EXPECT_EQ(endpoint.port, 8443);
  EXPECT_EQ(endpoint.serverName, "node.example.test");
}

TEST_F(LANTransferExchangeTests, PutSendsTheSliceInPieces) {
  std::string bytes(700'000, '\0');
  // Multiplying by 7 runs through all 256 byte values before repeating, so a slice read from an
  // offset that is off by anything but a multiple of 256 would not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  const auto file = dir.write("chunk.bin", bytes);
  auto stream = connector->expect(ScriptedTlsStream::answer({ok}));
  std::vector<std::int64_t> progress;

  // The slice starts 50,000 bytes in and stops 50,000 bytes before the end of the file, so
  // ignoring either bound would be noticed. The null bucket means no pacing.
  transfer.put(file, 50'000, 600'000, "application/octet-stream", route, nullptr,
               {{"Authorization", "Bearer t"}}, [&](std::int64_t n) { progress.push_back(n); });

  const auto writes = stream->writes();
  // The head goes out alone and the body follows in pieces of at most 262,144 bytes: 600,000 less
  // two full pieces leaves 75,712. Content-Length is the size of the slice, not of the file.
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0],
            "PUT /chunk/3 HTTP/1.1\r\nHost: node.example.test\r\nConnection: close\r\n"
            "User-Agent: Trov/1.0 (macOS; LAN)\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: 600000\r\nAuthorization: Bearer t\r\n\r\n");
  EXPECT_EQ(writes[1].size(), 262'144u);
  EXPECT_EQ(writes[2].size(), 262'144u);
  EXPECT_EQ(writes[3].size(), 75'712u);
  EXPECT_EQ(writes[1] + writes[2] + writes[3], bytes.substr(50'000, 600'000));
  // Each report is the running total after a piece, not the size of that piece.
  EXPECT_EQ(progress, (std::vector<std::int64_t>{262'144, 524'288, 600'000}));
  EXPECT_TRUE(stream->closed());
}

TEST_F(LANTransferExchangeTests, PutOfNothingSendsTheHeadOnly) {
  const auto file = dir.write("empty.bin", "");
  auto stream = connector->expect(ScriptedTlsStream::answer({ok}));
  const auto response =
      transfer.put(file, 0, 0, "application/octet-stream", route, nullptr, {}, {});
  EXPECT_EQ(response.status, 200);
  // A slice of zero bytes produces no empty write after the head.
  EXPECT_EQ(stream->writes().size(), 1u);
}

TEST_F(LANTransferExchangeTests, PutOfASlicePastTheEndOfTheFile) {
  const auto file = dir.write("short.bin", std::string(100, 'a'));
  // No answer is scripted, as the upload fails before one would be read.
  auto stream = connector->expect({});
  EXPECT_EQ(failureOf([&] {
              transfer.put(file, 50, 100, "application/octet-stream", route, nullptr, {}, {});
            }),
            Failure::shortBody());
  const auto writes = stream->writes();
  // The slice asks for bytes 50 to 150 of a file of 100. The 50 that exist are sent before the
  // shortage is noticed, when the head is already out, so the connection is closed rather than
  // left waiting for the rest.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1], std::string(50, 'a'));
  EXPECT_TRUE(stream->closed());
}

TEST_F(LANTransferExchangeTests, PutOfAMissingFileMakesNoConnection) {
  EXPECT_THROW(transfer.put(dir / "missing", 0, 10, "x", route, nullptr, {}, {}), FileError);
  // The file is opened before any connection is made, so a bad path costs the node nothing and
  // shows up as a FileError rather than a transfer failure.
  EXPECT_TRUE(connector->endpoints().empty());
}

TEST_F(LANTransferExchangeTests, PacedPutWaitsTheWholeDelayAndSendsExactlyTheBytes) {
  const std::string bytes(600'000, 'p');
  const auto file = dir.write("paced.bin", bytes);
  auto stream = connector->expect(ScriptedTlsStream::answer({ok}));
  // At 100,000 bytes a second a full piece of 262,144 is worth 2.62144 s. The idle bucket's credit
  // covers 0.25 s of that, which leaves the 2.37144 s waited below.
  TokenBucket bucket(100'000);
  // Atomic because this thread polls it while the upload thread may be setting it.
  std::atomic<bool> finished = false;
  std::jthread upload([&] {
    transfer.put(file, 0, 600'000, "application/octet-stream", route, &bucket, {}, {});
    finished = true;
  });

  // The first piece goes at once on the idle bucket's credit; the second
  // waits 2.37144 s, more than one slice of 2 s.
  ASSERT_TRUE(stream->waitForWrites(2));
  // The clock is moved only once the upload is asleep, so the moment from which its delay is
  // worked out does not depend on thread timing.
  ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1; }));
  clock.advance(2s);
  ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1; }));
  // After 2 s there is still just the head and one piece: waking from the first slice of the wait
  // must not send the next piece early. The remaining 0.37144 s is added below.
  EXPECT_EQ(stream->writes().size(), 2u);
  clock.advance(371'440us);
  ASSERT_TRUE(stream->waitForWrites(3));
  // The later waits are not measured, only driven: whenever the upload sleeps, time moves on a
  // second until it reports that it has finished.
  ASSERT_TRUE(test::eventually([&] {
    if (clock.sleepers() == 1) clock.advance(1s);
    return finished.load();
  }));
  upload.join();
  const auto writes = stream->writes();
  std::string body;
  // The first write is the head, so the body is joined from the second onwards.
  for (std::size_t i = 1; i < writes.size(); ++i) body += writes[i];
  EXPECT_EQ(body, bytes);
}

TEST_F(LANTransferExchangeTests, PacedPutStopsOnCancellation) {
  const auto file = dir.write("paced.bin", std::string(600'000, 'p'));
  auto stream = connector->expect(ScriptedTlsStream::answer({ok}));
  TokenBucket bucket(100'000);
  std::stop_source stop;
  // A plain bool is enough here because it is read only after join, which orders the two threads.
  bool cancelled = false;
  std::jthread upload([&] {
    try {
      transfer.put(file, 0, 600'000, "application/octet-stream", route, &bucket, {}, {},
                   stop.get_token());
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  // With one sleeper the upload is inside its pacing wait. The clock is never advanced in this
  // test, so nothing but the stop can end that wait.
  ASSERT_TRUE(test::eventually([&] { return clock.sleepers() == 1; }));
  stop.request_stop();
  upload.join();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(stream->writes().size(), 2u);  // the head and the first piece only
  EXPECT_TRUE(stream->closed());
}

TEST_F(LANTransferExchangeTests, GetReplacesTheDestinationOnlyOnceTheRequestIsOut) {
  // No stream has been queued yet, so the first get cannot connect. The existing file must survive
  // this, which means it may not be emptied or removed before the connection stands.
  const auto destination = dir.write("keep/file.txt", "old");
  // Unreachable node: the old file stays.
  EXPECT_EQ(failureOf([&] { transfer.get(route, destination, nullptr); })->kind(),
            Failure::Kind::connect);
  EXPECT_EQ(readFile(destination), "old");

  auto stream = connector->expect(
      ScriptedTlsStream::answer({"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found"}));
  // Neither folder exists, so get has to create the whole path.
  const auto into = dir / "new" / "folder" / "file.txt";
  const auto response = transfer.get(route, into, nullptr);
  // A 404 is returned as a response and not thrown, and its body lands in the file just like a
  // good one. Callers have to look at the status before they use the file.
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(readFile(into), "not found");
  EXPECT_EQ(stream->writes()[0],
            "GET /chunk/3 HTTP/1.1\r\nHost: node.example.test\r\nConnection: close\r\n"
            "User-Agent: Trov/1.0 (macOS; LAN)\r\n\r\n");
}

}  // namespace
}  // namespace trov
