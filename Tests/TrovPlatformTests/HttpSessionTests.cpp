/*
 * Tests the HTTP session over real sockets on loopback. A scriptable service echoes requests,
 * records them and can be given faults, while three small servers written here control exactly
 * when a connection is answered, trickles or goes away. A test usually adds a fault, makes a call
 * and checks the answer, the error code thrown or the requests recorded. Where calls must overlap,
 * threads make them while the test waits for a condition seen at the server or the session.
 * Several tests reuse one session on purpose, since what a kept connection carries over is part of
 * what they check.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "Platform/BoundStreamPair.hpp"
#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Platform/HttpSession.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/ThreadsAtRest.hpp"
#include "Support/UrlFailure.hpp"

namespace trov {
namespace {

using test::eventually;
using test::LocalTrovService;
using test::urlFailureOf;

// The two default headers are used only when the caller gives none: a test that sets
// additionalHeaders replaces both and does not add to them.
std::unique_ptr<HttpSession> session(HttpSession::Configuration c = {}) {
  if (c.additionalHeaders.empty())
    c.additionalHeaders = {{"User-Agent", "TrovTransfer/1.0 (macOS)"}, {"X-Trov-Via", "app"}};
  return makeHttpSession(std::move(c));
}

// What the service saw of a request sent to its echo address.
nlohmann::json echoed(const HttpResponse& r) {
  return nlohmann::json::parse(r.body);
}

TEST(HttpSessionTests, SendsDefaultAndRequestHeadersAndAJsonBody) {
  LocalTrovService trov;
  auto s = session();
  HttpRequest request{.method = "POST",
                      .url = trov.baseURL() + "control/echo",
                      .headers = {{"Content-Type", "application/json"}, {"X-Trov-Via", "Finder"}},
                      .body = R"({"a":1})"};
  auto answer = s->data(request, {});
  ASSERT_EQ(answer.status, 200);
  auto seen = echoed(answer);
  EXPECT_EQ(seen["headers"]["User-Agent"], "TrovTransfer/1.0 (macOS)");
  EXPECT_EQ(seen["headers"]["X-Trov-Via"], "Finder");  // the request's own value wins
  EXPECT_EQ(seen["headers"]["Content-Type"], "application/json");
  // The seven bytes of {"a":1}, counted by the service.
  EXPECT_EQ(seen["body_bytes"], 7);
  EXPECT_FALSE(seen["headers"].contains("Expect"));
}

TEST(HttpSessionTests, APostWithoutBodyCarriesNoInventedContentType) {
  LocalTrovService trov;
  auto s = session();
  auto answer = s->data({.method = "POST",
                         .url = trov.baseURL() + "control/echo",
                         .headers = {{"Content-Length", "0"}}},
                        {});
  auto seen = echoed(answer);
  EXPECT_EQ(seen["headers"]["Content-Length"], "0");
  // libcurl by itself labels a POST as application/x-www-form-urlencoded, so the session has to
  // suppress that when the request names no type.
  EXPECT_FALSE(seen["headers"].contains("Content-Type"));
}

// A line break in a header would let a value add headers of its own.
TEST(HttpSessionTests, HeadersHoldingALineBreakAreLeftOutAndTheRestIsSent) {
  LocalTrovService trov;
  // Covers CRLF, a lone CR and a lone LF, since a server may take each of them for the end of a
  // line.
  for (const std::string bad : {"x\r\nX-Injected: 1", "x\rX-Injected: 1", "x\nX-Injected: 1"}) {
    HttpSession::Configuration c;
    c.additionalHeaders = {{"User-Agent", "TrovTransfer/1.0"}, {"X-Session", bad}};
    auto s = session(std::move(c));
    // The bad text stands in three places over this call: as the value of a session header, as the
    // value of a request header and as a header's name.
    auto answer = s->data({.url = trov.baseURL() + "control/echo",
                           .headers = {{"X-Request", bad}, {bad, "v"}, {"X-Fine", "yes"}}},
                          {});
    ASSERT_EQ(answer.status, 200);
    const auto headers = echoed(answer)["headers"];
    EXPECT_EQ(headers["User-Agent"], "TrovTransfer/1.0");
    EXPECT_EQ(headers["X-Fine"], "yes");
    // X-Injected would show that a break got through. x is what the header used as a name would
    // become if it were cut at the break instead of being left out.
    for (const char* name : {"X-Session", "X-Request", "X-Injected", "x"})
      EXPECT_FALSE(headers.contains(name)) << name << " sent for " << nlohmann::json(bad).dump();
  }
}

TEST(HttpSessionTests, AnErrorStatusIsAnAnswerNotAFailure) {
  LocalTrovService trov;
  auto s = session();
  // No one has signed in, so the service answers 401; the call must return that with its body and
  // not throw.
  auto answer = s->data({.url = trov.baseURL() + "api/whoami"}, {});
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(nlohmann::json::parse(answer.body)["error"], "Sign in to the trov first.");
}

TEST(HttpSessionTests, StreamsAnUploadFromABoundStreamPairWithoutExpect) {
  LocalTrovService trov;
  auto s = session();
  const std::int64_t length = 3 * 1024 * 1024 + 17;  // larger than the pair's buffer
  // Declared before the writer thread, which uses it until it is joined at the end of the test.
  BoundStreamPair pair(1 << 20);
  std::jthread writer([&](std::stop_token stop) {
    std::vector<std::byte> piece(256 * 1024, std::byte{'x'});
    std::int64_t sent = 0;
    while (sent < length && pair.waitForSpace(stop)) {
      // If each write is taken whole, twelve full pieces of 262,144 bytes make 3,145,728, and want
      // is 17 for the last one.
      auto want = std::min<std::int64_t>(length - sent, static_cast<std::int64_t>(piece.size()));
      auto n = pair.write(std::span(piece).first(static_cast<std::size_t>(want)));
      if (n < 0) break;
      // A write may take less than it was offered, so only what was taken counts. A negative
      // result above means that the reader is gone.
      sent += n;
    }
    // Marks the end of the body; the reader could otherwise not tell a finished writer from a slow
    // one.
    pair.close();
  });
  std::atomic<std::int64_t> lastProgress{0};
  auto answer =
      s->upload({.method = "PUT",
                 .url = trov.baseURL() + "control/echo",
                 .headers = {{"Content-Type", "application/octet-stream"}}},
                pair, length, [&](std::int64_t done, std::int64_t) { lastProgress = done; }, {});
  ASSERT_EQ(answer.status, 200);
  auto seen = echoed(answer);
  EXPECT_EQ(seen["body_bytes"], length);
  EXPECT_EQ(seen["headers"]["Content-Length"], std::to_string(length));
  // For a body of this size libcurl would add Expect: 100-continue by itself and hold the bytes
  // back for the server's go-ahead.
  EXPECT_FALSE(seen["headers"].contains("Expect"));
  EXPECT_EQ(lastProgress.load(), length);
}

TEST(HttpSessionTests, ABodyThatEndsEarlyFailsAsExhausted) {
  LocalTrovService trov;
  auto s = session();
  BoundStreamPair pair(1024);
  std::string bytes(100, 'a');
  // 100 bytes fit the buffer of 1024, so no second thread is needed. The call below announces 500,
  // and the closed pair leaves 400 missing.
  pair.write(std::as_bytes(std::span(bytes)));
  pair.close();
  EXPECT_EQ(urlFailureOf([&] {
              s->upload({.method = "PUT", .url = trov.baseURL() + "control/echo"}, pair, 500, {},
                        {});
            }),
            UrlErrorCode::requestBodyStreamExhausted);
  // The writer learns that nobody reads any more.
  EXPECT_EQ(pair.write(std::as_bytes(std::span(bytes))), -1);

  // Also when the call fails before a byte is read: a writer waiting for
  // space is let go.
  BoundStreamPair full(16);
  // Offers 100 bytes to a buffer of 16, so it is full and the writer below has to wait for space.
  full.write(std::as_bytes(std::span(bytes)));
  // The stop token is empty, so only the failing upload can end this wait. If it did not, joining
  // the writer at the end of the test would hang.
  std::jthread writer([&] { EXPECT_FALSE(full.waitForSpace({})); });
  EXPECT_EQ(
      urlFailureOf([&] { s->upload({.method = "PUT", .url = "ftp://x/"}, full, 100, {}, {}); }),
      UrlErrorCode::unsupportedURL);
}

// A body its source holds in memory whole, offered instead of being pulled.
class HeldInMemory final : public BodySource {
 public:
  explicit HeldInMemory(std::string bytes) : bytes_(std::move(bytes)) {}
  // The callback that would announce new bytes is dropped, since all of them are there from the
  // beginning.
  void start(std::function<void()>) override {}
  Pull pull(std::span<std::byte>) override {
    ++pulls;
    // Reports the end at once, so a session that pulled after all would find an empty body and the
    // byte counts would not match.
    return {Pull::Kind::end, 0};
  }
  std::optional<std::span<const std::byte>> whole() override {
    ++asked;
    return std::as_bytes(std::span(bytes_));
  }
  void finish() override { ++finished; }
  // Plain integers will do: a body's methods run on the thread that calls upload, and the test
  // reads the counts after it has returned.
  int pulls = 0;
  int asked = 0;
  int finished = 0;

 private:
  std::string bytes_;
};

TEST(HttpSessionTests, ABodyHeldInMemoryGoesFromThereAndIsNeverPulled) {
  LocalTrovService trov;
  auto s = session();
  // Over one kept connection with a POST after each, so that each call finds
  // what the one before left on it; the last body is short of bytes.
  for (const std::int64_t length : {4096, 70'000, 70'001}) {
    std::atomic<std::int64_t> lastProgress{0};
    // The body holds 70,000 bytes on every round. With length 4096 only that many may go out,
    // 70,000 fits exactly, and 70,001 asks for one byte more than there is.
    HeldInMemory body(std::string(70'000, 'h'));
    const HttpRequest request{.method = "PUT",
                              .url = trov.baseURL() + "control/echo",
                              .headers = {{"Content-Type", "application/octet-stream"}}};
    const auto progress = [&](std::int64_t done, std::int64_t) { lastProgress = done; };
    if (length > 70'000) {
      EXPECT_EQ(urlFailureOf([&] { s->upload(request, body, length, progress, {}); }),
                UrlErrorCode::requestBodyStreamExhausted);
    } else {
      const auto answer = s->upload(request, body, length, progress, {});
      ASSERT_EQ(answer.status, 200);
      const auto seen = echoed(answer);
      EXPECT_EQ(seen["method"], "PUT");
      EXPECT_EQ(seen["body_bytes"], length);
      EXPECT_EQ(seen["headers"]["Content-Length"], std::to_string(length));
      EXPECT_EQ(seen["headers"]["Content-Type"], "application/octet-stream");
      EXPECT_FALSE(seen["headers"].contains("Expect"));
      EXPECT_EQ(lastProgress.load(), length);
    }
    EXPECT_EQ(body.asked, 1) << length;
    EXPECT_EQ(body.pulls, 0) << length;
    // Told exactly once, on the failed round as well, so that a source can let go of its bytes.
    EXPECT_EQ(body.finished, 1) << length;
    // A complete exchange must still work after each upload, including the one that broke off.
    ASSERT_EQ(s->data({.method = "POST", .url = trov.baseURL() + "control/echo", .body = "{}"}, {})
                  .status,
              200);
  }
}

TEST(HttpSessionTests, DownloadsIntoATemporaryFileThatGoesAwayUnlessMoved) {
  LocalTrovService trov;
  test::TempDir temp;
  auto s = session({.temporaryFolder = temp.path()});
  // The first answer is a redirect with a body of its own, which must be neither counted as the
  // file nor announced through bodyFile.
  trov.addFault(R"({"path":"/control/echo","action":"redirect","location":"/control/faults"})");
  std::filesystem::path kept;
  {
    // Told once, for the 2xx answer only, where its body goes; each count
    // of the progress is already in that file.
    std::vector<std::filesystem::path> told;
    std::int64_t last = -1;
    bool countsWritten = true;
    HttpRequest request{.url = trov.baseURL() + "control/echo"};
    request.bodyFile = [&](const std::filesystem::path& file) { told.push_back(file); };
    auto d = s->download(
        request,
        [&](std::int64_t done, std::int64_t) {
          last = done;
          std::error_code error;
          // Nothing is compared until the file has been announced. If file_size fails it returns
          // the largest uintmax_t, which becomes -1 here, is below done and so counts as not
          // written.
          if (!told.empty() &&
              static_cast<std::int64_t>(std::filesystem::file_size(told[0], error)) < done)
            countsWritten = false;
        },
        {});
    EXPECT_EQ(d.response.status, 200);  // the redirect was followed
    EXPECT_EQ(d.response.url, trov.baseURL() + "control/faults");
    ASSERT_TRUE(std::filesystem::exists(d.file.path()));
    EXPECT_EQ(d.file.path().parent_path(), temp.path());
    EXPECT_EQ(readFile(d.file.path()).value_or("").substr(0, 10), R"({"faults":)");
    EXPECT_GT(last, 0);
    // One entry only: the redirect on the way was not announced, and the path told early is the
    // one the result holds at the end.
    EXPECT_EQ(told, std::vector<std::filesystem::path>{d.file.path()});
    EXPECT_TRUE(countsWritten);
    // Copied out because d owns the file, which goes away with d at the end of this block.
    kept = d.file.path();
  }
  EXPECT_FALSE(std::filesystem::exists(kept));

  // An error's body is written too, but never offered as the file.
  bool told = false;
  HttpRequest refused{.url = trov.baseURL() + "api/file/1"};
  refused.bodyFile = [&](const std::filesystem::path&) { told = true; };
  // The body file is written for the 401 too, yet the callback must stay silent so that nobody
  // takes an error's text for the content asked for.
  EXPECT_EQ(s->download(refused, {}, {}).response.status, 401);
  EXPECT_FALSE(told);
}

TEST(HttpSessionTests, ACancelledTransferEndsAsCancelledNeverAsATransportError) {
  LocalTrovService trov;
  trov.addFault(R"({"path":"/api/whoami","action":"no_answer","times":5})");
  auto s = session();
  // Stopped at once, and once the service holds the request unanswered.
  for (const bool arrived : {false, true}) {
    std::stop_source stop;
    // Taken before the call, so that the canceller waits for this round's request and is not
    // satisfied by one from the round before.
    const auto before = trov.requests().size();
    std::jthread canceller([&] {
      if (arrived) test::eventually([&] { return trov.requests().size() > before; });
      stop.request_stop();
    });
    auto started = std::chrono::steady_clock::now();
    // The fault leaves the request unanswered, so the stop is what can end this call early.
    EXPECT_THROW(s->data({.url = trov.baseURL() + "api/whoami"}, stop.get_token()), Cancelled);
    // A hang guard, not a timing test: the transfer must not wait for the
    // server.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  }
  // A stop that came before the call starts nothing.
  std::stop_source already;
  already.request_stop();
  EXPECT_THROW(s->data({.url = trov.baseURL() + "control/echo"}, already.get_token()), Cancelled);
}

TEST(HttpSessionTests, AConnectionClosedMidAnswerIsAConnectionLost) {
  LocalTrovService trov;
  // Five bytes do not even make a status line, so no part of the answer can be used.
  trov.addFault(R"({"path":"/control/echo","action":"drop_answer","after_bytes":5})");
  auto s = session();
  EXPECT_EQ(urlFailureOf([&] { s->data({.url = trov.baseURL() + "control/echo"}, {}); }),
            UrlErrorCode::networkConnectionLost);
}

TEST(HttpSessionTests, AConnectionDroppedWithoutAnswerIsAConnectionLost) {
  LocalTrovService trov;
  // Set for two requests, so that one sent again after the first drop meets the same fate and does
  // not succeed unnoticed.
  trov.addFault(R"({"path":"/control/echo","action":"drop","times":2})");
  auto s = session();
  EXPECT_EQ(urlFailureOf([&] {
              s->data({.method = "POST", .url = trov.baseURL() + "control/echo", .body = "x"}, {});
            }),
            UrlErrorCode::networkConnectionLost);
}

TEST(HttpSessionTests, AStreamedUploadOnADroppedKeptAliveConnectionIsAConnectionLost) {
  // Whatever the kept connection carried before: a POST's body left behind
  // would let the upload go out again on a fresh connection without its
  // first bytes, and the service wait for them (here: until the time-out).
  for (const std::string before : {"GET", "POST"}) {
    LocalTrovService trov;
    auto s = session();
    // The answer is read to its end, which leaves the connection open for the PUT to reuse.
    ASSERT_EQ(s->data({.method = before,
                       .url = trov.baseURL() + "control/echo",
                       .body = before == "POST" ? R"({"a":1})" : ""},
                      {})
                  .status,
              200);  // keeps a connection
    // Limited to PUT and added after the first call, so that only the upload over the kept
    // connection is dropped.
    trov.addFault(R"({"method":"PUT","path":"/control/echo","action":"drop","after_bytes":10})");
    BoundStreamPair pair(1 << 16);
    std::string bytes(1000, 'u');
    pair.write(std::as_bytes(std::span(bytes)));
    pair.close();
    // The body cannot be read twice, so the client cannot quietly send it again.
    EXPECT_EQ(
        urlFailureOf([&] {
          // The time-out of 20 seconds turns a service that waits for missing bytes into timedOut,
          // which fails the comparison instead of hanging the test.
          s->upload(
              {.method = "PUT", .url = trov.baseURL() + "control/echo", .timeout = Seconds(20.0)},
              pair, 1000, {}, {});
        }),
        UrlErrorCode::networkConnectionLost)
        << "after a " << before;
  }
}

TEST(HttpSessionTests, ARefusedPortCannotBeReached) {
  // A port that was free a moment ago and has nobody listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address has port 0, which lets the system pick a free port at bind; getsockname
  // then tells which one it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  int port = ntohs(address.sin_port);
  ::close(fd);
  auto s = session();
  EXPECT_EQ(
      urlFailureOf([&] { s->data({.url = "http://127.0.0.1:" + std::to_string(port) + "/"}, {}); }),
      UrlErrorCode::cannotConnectToHost);
}

TEST(HttpSessionTests, AnIdleServerTripsTheTimeOut) {
  LocalTrovService trov;
  trov.addFault(R"({"path":"/control/echo","action":"no_answer"})");
  auto s = session({.requestTimeout = Seconds(1.0)});
  EXPECT_EQ(urlFailureOf([&] { s->data({.url = trov.baseURL() + "control/echo"}, {}); }),
            UrlErrorCode::timedOut);
  // A request's own time-out wins over the configuration's.
  trov.addFault(R"({"path":"/control/echo","action":"delay","delay_ms":1500})");
  // The configuration allows 0.5 seconds without movement, less than the delay of 1.5, so a 200
  // shows that the request's 30 seconds were used.
  auto slow = session({.requestTimeout = Seconds(0.5)});
  EXPECT_EQ(
      slow->data({.url = trov.baseURL() + "control/echo", .timeout = Seconds(30.0)}, {}).status,
      200);
}

TEST(HttpSessionTests, TheResourceTimeOutBoundsTheWholeCall) {
  LocalTrovService trov;
  trov.addFault(R"({"path":"/control/echo","action":"no_answer"})");
  // The idle limit of 60 seconds is far off, so a time-out after about one second can only come
  // from the limit on the whole call.
  auto s = session({.requestTimeout = Seconds(60.0), .resourceTimeout = Seconds(1.0)});
  EXPECT_EQ(urlFailureOf([&] { s->data({.url = trov.baseURL() + "control/echo"}, {}); }),
            UrlErrorCode::timedOut);
}

TEST(HttpSessionTests, ARefusedRedirectReturnsTheRedirectItself) {
  LocalTrovService trov;
  auto s = session();
  // A call that keeps no header fields still gets its status, its body and
  // its redirects, without their fields.
  for (const bool keepHeaders : {true, false}) {
    SCOPED_TRACE(keepHeaders);
    trov.addFault(
        R"({"path":"/control/echo","action":"redirect","status":307,"location":"https://node.example/x"})");
    std::vector<HttpRedirect> offered;
    HttpRequest request{.url = trov.baseURL() + "control/echo", .keepHeaders = keepHeaders};
    // Copies each redirect offered and declines it, so the answer is the 307 itself and the
    // address it names is never contacted.
    request.allowRedirect = [&](const HttpRedirect& r) {
      offered.push_back(r);
      return false;
    };
    auto answer = s->data(request, {});
    EXPECT_EQ(answer.status, 307);
    // Without keepHeaders this field is missing from the answer, but the redirect's target must
    // still be known, as offered[0].to shows below.
    EXPECT_EQ(answer.header("location"),
              keepHeaders ? std::optional<std::string>("https://node.example/x") : std::nullopt);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].status, 307);
    EXPECT_EQ(offered[0].to, "https://node.example/x");
    EXPECT_EQ(offered[0].from, trov.baseURL() + "control/echo");
    EXPECT_EQ(offered[0].headers.empty(), !keepHeaders);

    const auto faults =
        s->data({.url = trov.baseURL() + "control/faults", .keepHeaders = keepHeaders}, {});
    EXPECT_EQ(faults.status, 200);
    EXPECT_EQ(faults.headers.empty(), !keepHeaders);
    EXPECT_TRUE(faults.body.starts_with(R"({"faults":)")) << faults.body;
  }
}

TEST(HttpSessionTests, ACallbackThatThrowsEndsItsCallWithThatError) {
  LocalTrovService trov;
  auto s = session();
  trov.addFault(R"({"path":"/start","action":"redirect","location":"/control/echo"})");
  HttpRequest request{.url = trov.baseURL() + "start"};
  // The exception leaves the callback in the middle of a transfer and has to come out of data()
  // with its own type, not as a transport error.
  request.allowRedirect = [](const HttpRedirect&) -> bool { throw std::runtime_error("no"); };
  EXPECT_THROW(s->data(request, {}), std::runtime_error);
  EXPECT_THROW(s->download({.url = trov.baseURL() + "control/echo"},
                           [](std::int64_t, std::int64_t) { throw std::logic_error("stop"); }, {}),
               std::logic_error);
  // The session goes on serving.
  EXPECT_EQ(s->data({.url = trov.baseURL() + "control/echo"}, {}).status, 200);
}

TEST(HttpSessionTests, TheTokenFollowsARedirectOnlyToTheSameOrigin) {
  LocalTrovService trov;
  auto s = session();
  // Sends a token to /start, which redirects to the location given, and returns the headers that
  // arrived there. The fault is added anew for each call.
  auto echo = [&](const std::string& location) {
    trov.addFault(
        nlohmann::json{{"path", "/start"}, {"action", "redirect"}, {"location", location}}.dump());
    auto answer = s->data(
        {.url = trov.baseURL() + "start", .headers = {{"Authorization", "Bearer secret"}}}, {});
    EXPECT_EQ(answer.status, 200);
    return echoed(answer)["headers"];
  };
  // The relative location stays on the same scheme, host and port, so the token may go along.
  EXPECT_EQ(echo("/control/echo")["Authorization"], "Bearer secret");
  // "localhost" is the same machine but another host: no token.
  auto other = "http://localhost:" + std::to_string(trov.port()) + "/control/echo";
  EXPECT_FALSE(echo(other).contains("Authorization"));
}

TEST(HttpSessionTests, APostRedirectedBy303BecomesAGetWithoutBody) {
  LocalTrovService trov;
  trov.addFault(R"({"path":"/start","action":"redirect","status":303,"location":"/control/echo"})");
  auto s = session();
  auto seen = echoed(s->data({.method = "POST",
                              .url = trov.baseURL() + "start",
                              .headers = {{"Content-Type", "application/json"}},
                              .body = "{}"},
                             {}));
  // A 303 asks for the result to be fetched with GET, so the two bytes of the body and the header
  // describing them must both go.
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["body_bytes"], 0);
  EXPECT_FALSE(seen["headers"].contains("Content-Type"));
}

TEST(HttpSessionTests, PlainHttpGoesOnlyToLoopback) {
  auto s = session();
  EXPECT_EQ(urlFailureOf([&] { s->data({.url = "http://192.0.2.1/api/whoami"}, {}); }),
            UrlErrorCode::secureConnectionRequired);
  EXPECT_EQ(urlFailureOf([&] { s->data({.url = "ftp://127.0.0.1/x"}, {}); }),
            UrlErrorCode::unsupportedURL);
  EXPECT_EQ(urlFailureOf([&] { s->data({.url = "not an address"}, {}); }), UrlErrorCode::badURL);
  // A redirect from loopback to plain http elsewhere is refused as well.
  LocalTrovService trov;
  trov.addFault(R"({"path":"/start","action":"redirect","location":"http://192.0.2.1/x"})");
  EXPECT_EQ(urlFailureOf([&] { s->data({.url = trov.baseURL() + "start"}, {}); }),
            UrlErrorCode::secureConnectionRequired);

  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1", "[::1]"})
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  // localhost.example would pass a test that looks only at the beginning of the name, and ::2 is
  // next to the one IPv6 loopback address.
  for (const char* host : {"192.0.2.1", "example.com", "::2", "0.0.0.0", "localhost.example"})
    EXPECT_FALSE(isLoopbackHost(host)) << host;
}

TEST(HttpSessionTests, CertificatesAreCheckedAgainstTheGivenAnchors) {
  LocalTrovService trov({.tls = true});
  auto url = trov.baseURL() + "control/echo";
  EXPECT_EQ(url.substr(0, 8), "https://");
  // Trusts the authority that issued the service's certificate, handed over as PEM text.
  auto trusting = session({.caPem = trov.authorityPem()});
  EXPECT_EQ(trusting->data({.url = url}, {}).status, 200);
  // Without the test's anchor the system store does not know the server.
  EXPECT_EQ(urlFailureOf([&] { session()->data({.url = url}, {}); }),
            UrlErrorCode::serverCertificateUntrusted);
  // The same anchor from a file.
  test::TempDir temp;
  auto caFile = temp.write("ca.pem", trov.authorityPem());
  EXPECT_EQ(session({.caFile = caFile})->data({.url = url}, {}).status, 200);
}

TEST(HttpSessionTests, WrongCertificatesFail) {
  const auto& authority = test::TestCertificateAuthority::shared();
  const std::vector<std::string> loopback = {"127.0.0.1", "localhost", "::1"};
  struct Case {
    const char* what;
    test::TestIdentity identity;
    int code;
  };
  // Each case has one thing wrong. The second has the right issuer but is for node.example, and
  // the two with bad dates have the right issuer and names, so their code must tell of the date.
  std::vector<Case> cases = {
      {"self-signed", test::TestCertificateAuthority::selfSigned(loopback),
       UrlErrorCode::serverCertificateUntrusted},
      {"another name", authority.issue({"node.example"}), UrlErrorCode::serverCertificateUntrusted},
      {"expired", authority.issue(loopback, test::Validity::expired),
       UrlErrorCode::serverCertificateHasBadDate},
      {"not yet valid", authority.issue(loopback, test::Validity::notYetValid),
       UrlErrorCode::serverCertificateHasBadDate},
      {"another authority", test::TestCertificateAuthority("Other").issue(loopback),
       UrlErrorCode::serverCertificateUntrusted},
  };
  for (auto& c : cases) {
    LocalTrovService trov({.tls = true, .serverIdentity = c.identity});
    // Trusts the shared authority alone, so the certificates issued by it fail for their name or
    // date and the other two for their issuer.
    auto s = session({.caPem = authority.certificatePem()});
    EXPECT_EQ(urlFailureOf([&] { s->data({.url = trov.baseURL() + "control/echo"}, {}); }), c.code)
        << c.what;
  }
}

TEST(HttpSessionTests, ManyCallsAtOnceAllGetTheirAnswers) {
  LocalTrovService trov;
  auto s = session();
  std::vector<std::jthread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    // Captures i by value, as the loop changes it while the threads run.
    callers.emplace_back([&, i] {
      auto answer = s->data({.url = trov.baseURL() + "control/echo?n=" + std::to_string(i)}, {});
      // The number in the query comes back in the echoed target, so an answer that was delivered
      // to the wrong caller is not counted.
      if (answer.status == 200 &&
          echoed(answer)["target"] == "/control/echo?n=" + std::to_string(i))
        ++ok;
    });
  }
  // Destroying the jthreads joins them, so ok has its final value when it is read.
  callers.clear();
  EXPECT_EQ(ok.load(), 16);
}

TEST(HttpSessionTests, EachThreadGoesBackToTheConnectionItHadLast) {
  // Two threads first call at once, so that two connections open, then call
  // by turns. Each takes the kept-alive connection it had before (whose
  // buffers came from its own malloc arena), not the one given back last.
  LocalTrovService trov;
  auto s = session();
  trov.addFault(R"({"path":"/control/echo","action":"delay","delay_ms":1500,"times":2})");
  std::mutex mutex;
  std::condition_variable turned;
  int turn = 0;  // even: a's turn, odd: b's
  auto caller = [&](int who) {
    const std::string url = trov.baseURL() + "control/echo?who=" + std::to_string(who);
    EXPECT_EQ(s->data({.url = url}, {}).status, 200);
    for (int round = 0; round < 3; ++round) {
      std::unique_lock lock(mutex);
      turned.wait(lock, [&] { return turn % 2 == who && trov.requests().size() >= 2; });
      // The call is made without the lock. The turn moves on only after the answer has come, so
      // the other thread still keeps off.
      lock.unlock();
      EXPECT_EQ(s->data({.url = url}, {}).status, 200);
      lock.lock();
      ++turn;
      turned.notify_all();
    }
  };
  {
    std::jthread a(caller, 0);
    std::jthread b(caller, 1);
  }
  const auto seen = trov.requests();
  // Two opening calls and three rounds for each of two threads: 2 + 2 * 3 = 8.
  ASSERT_EQ(seen.size(), 8u);
  // An equal port means that the second call reused the first one's connection, so there were
  // never two to choose between.
  if (seen[0].remotePort == seen[1].remotePort)
    GTEST_SKIP() << "the first two calls did not overlap (one was held back 1.5 s)";
  std::map<std::string, std::set<int>> portsOf;
  // The target carries who called, so this gathers the client ports each thread used; more than
  // one means that it changed connections.
  for (const auto& r : seen) portsOf[r.target].insert(r.remotePort);
  ASSERT_EQ(portsOf.size(), 2u);
  for (const auto& [who, ports] : portsOf) EXPECT_EQ(ports.size(), 1u) << who;
}

TEST(HttpSessionTests, KeepsConnectionsAliveAndOpensAtMostSixPerHost) {
  LocalTrovService trov;
  auto s = session();
  for (int i = 0; i < 3; ++i) s->data({.url = trov.baseURL() + "control/echo"}, {});
  auto sequential = trov.requests();
  ASSERT_EQ(sequential.size(), 3u);
  // The client's port names the connection: the same one for the first and third request means
  // that nothing was opened in between.
  EXPECT_EQ(sequential[0].remotePort, sequential[2].remotePort);

  // Enough for all eight callers, so that no connection is freed by an answer while the test
  // counts.
  trov.addFault(R"({"path":"/held","action":"no_answer","times":8})");
  std::stop_source stop;
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      try {
        s->data({.url = trov.baseURL() + "held"}, stop.get_token());
      } catch (const Cancelled&) {
        // the stop the test gives
      }
    });
  }
  auto held = [&] {
    int n = 0;
    for (const auto& r : trov.requests()) n += r.path == "/held";
    return n;
  };
  // Once six have arrived and every thread sleeps, no seventh is on its way:
  // the other two wait for a connection.
  ASSERT_TRUE(test::eventually([&] { return held() >= 6 && test::otherThreadsAreBlocked(); }));
  EXPECT_EQ(held(), 6);
  // Ends the calls that would otherwise go on waiting; the callers are joined when they go out of
  // scope right after this.
  stop.request_stop();
}

TEST(HttpSessionTests, DestroyingTheSessionCancelsCallsInFlight) {
  LocalTrovService trov;
  trov.addFault(R"({"path":"/control/echo","action":"no_answer"})");
  auto s = session();
  std::atomic<bool> cancelled{false};
  std::jthread caller([&] {
    try {
      s->data({.url = trov.baseURL() + "control/echo"}, {});
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  // Waits until the request is at the service, so that the session goes away during a call and not
  // before it.
  EXPECT_TRUE(test::eventually([&] { return !trov.requests().empty(); }));
  // The caller is still inside data() here, so the destructor has to end that call, and as a
  // cancellation.
  s.reset();
  caller.join();
  EXPECT_TRUE(cancelled.load());
}

// A plain HTTP/1.1 server on loopback that holds every answer until it is
// released, and counts the connections it took.
// A listening socket on a free loopback port.
int listenOnLoopback(int backlog, int& port) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      ::listen(listener, backlog) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no listening socket");
  port = ntohs(address.sin_port);
  return listener;
}

// One thread accepts and each connection has a thread of its own that reads a request, waits for
// the release and answers. mutex_ guards the release flag, the count of requests and the lists of
// sockets and threads, which the test reads while those threads run.
class HoldingServer {
 public:
  HoldingServer() {
    listener_ = listenOnLoopback(16, port_);
    acceptor_ = std::jthread([this] { accept(); });
  }
  // The order matters. Waiting answers are let go first, then the listener is shut down to end
  // accept4, and once the acceptor is joined no connection can be added. Shutting the sockets down
  // ends the threads in recv. Descriptors are closed after the joins, so that no thread can meet a
  // number the system has given out again.
  ~HoldingServer() {
    release();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
    for (auto& t : connections_) t.join();
    for (int fd : sockets_) ::close(fd);
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/held"; }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  int connections() const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(sockets_.size());
  }

 private:
  void accept() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listener ends up here and lets the thread finish.
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      sockets_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  void serve(int fd) {
    std::string in;
    char buffer[4096];
    for (;;) {
      // A head can come in several pieces, or be there already from the last read, so the buffer
      // is searched before each recv.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        in.append(buffer, static_cast<std::size_t>(n));
      }
      // Only the head is taken off. A request with a body would not fit this server, since its
      // bytes would be read as the start of the next head.
      in.erase(0, in.find("\r\n\r\n") + 4);
      {
        std::unique_lock lock(mutex_);
        ++held_;
        // Once released the flag stays set, so a request that comes later, like the seventh in the
        // test below, is answered without waiting.
        changed_.wait(lock, [&] { return released_; });
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      // MSG_NOSIGNAL turns a client that has gone into an error here; the signal would end the
      // whole test process.
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  // Counts every request that arrived and never goes down, also after answers have been sent.
  int held_ = 0;
  std::vector<int> sockets_;
  std::list<std::jthread> connections_;
  std::jthread acceptor_;
};

// A server that answers the first request on its one connection, reads the
// second and then goes: it stops listening and drops the connection without
// an answer, as a server killed after carrying out a request does.
class GoesAfterTheSecondRequest {
 public:
  GoesAfterTheSecondRequest() {
    listener_ = listenOnLoopback(4, port_);
    server_ = std::jthread([this] { serve(); });
  }
  // The server closes the listener itself after the second request and leaves -1 behind. The
  // shutdown is for a server still waiting in accept4. After the join the thread is gone, so the
  // last line may read listener_ without the lock.
  ~GoesAfterTheSecondRequest() {
    {
      std::lock_guard lock(mutex_);
      if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    }
    server_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/item/7"; }
  std::string second() const {
    std::lock_guard lock(mutex_);
    return second_;
  }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string in;
    char buffer[4096];
    // Returns the next request's head without its closing blank line, or an empty string when the
    // client has gone. Bytes beyond the head stay in the buffer for the next call.
    const auto request = [&] {
      while (in.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return std::string();
        in.append(buffer, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, in.find("\r\n\r\n"));
      in.erase(0, head.size() + 4);
      return head;
    };
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (!request().empty() && ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) > 0) {
      // Read before the lock is taken, as this can wait for a long time while the test asks for
      // second().
      std::string head = request();
      // The listener is closed before the connection is dropped. The other way round, the client
      // could get a fresh connection in before the port is shut.
      std::lock_guard lock(mutex_);
      ::close(std::exchange(listener_, -1));  // a fresh connection is refused from now on
      second_ = std::move(head);
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string second_;
  std::jthread server_;
};

TEST(HttpSessionTests, ARequestThatReachedTheServerBeforeItWentIsAConnectionLost) {
  // libcurl sends the request again on a fresh connection, which is
  // refused: the call must not read as one that never reached the server.
  GoesAfterTheSecondRequest server;
  auto s = session();
  ASSERT_EQ(s->data({.url = server.url()}, {}).body, "ok");  // keeps the connection
  EXPECT_EQ(urlFailureOf([&] { s->data({.method = "DELETE", .url = server.url()}, {}); }),
            UrlErrorCode::networkConnectionLost);
  // The server did read the DELETE, so cannotConnectToHost would tell the caller wrongly that the
  // item could not have been touched.
  EXPECT_TRUE(server.second().starts_with("DELETE /item/7 ")) << server.second();
}

TEST(HttpSessionTests, SevenCallsToOneHostOpenExactlySixConnections) {
  HoldingServer server;
  auto s = session();
  std::atomic<int> answered{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 7; ++i) {
    callers.emplace_back([&] {
      if (s->data({.url = server.url()}, {}).body == "ok") ++answered;
    });
  }
  // Six are at the server and the seventh waits for one of their connections.
  ASSERT_TRUE(
      eventually([&] { return server.held() == 6 && s->callsWaitingForConnection() == 1; }));
  EXPECT_EQ(server.connections(), 6);
  server.release();
  callers.clear();
  EXPECT_EQ(answered.load(), 7);
  // Six held at first and one after the release, since the count includes the requests already
  // answered.
  EXPECT_EQ(server.held(), 7);
  EXPECT_EQ(server.connections(), 6);  // the seventh went over a kept-alive one
}

TEST(HttpSessionTests, AStopEndsACallWithinASecondWhileItWaitsForAConnection) {
  HoldingServer server;
  auto s = session();
  std::vector<std::jthread> holders;
  // Fill all six connections allowed for one host, so that the next call has to queue.
  for (int i = 0; i < 6; ++i) holders.emplace_back([&] { s->data({.url = server.url()}, {}); });
  ASSERT_TRUE(eventually([&] { return server.held() == 6; }));

  std::stop_source stop;
  std::atomic<bool> cancelled{false};
  std::jthread waiter([&] {
    try {
      s->data({.url = server.url()}, stop.get_token());
    } catch (const Cancelled&) {
      cancelled = true;
    }
  });
  ASSERT_TRUE(eventually([&] { return s->callsWaitingForConnection() == 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  waiter.join();
  // Nothing on the network wakes a call that is only queued, so the stop itself has to reach it
  // promptly.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(1));
  EXPECT_TRUE(cancelled.load());
  // The cancelled call must also leave the queue and not linger in the count.
  EXPECT_EQ(s->callsWaitingForConnection(), 0u);
  // The holders are joined before the server's destructor runs, so without this release they would
  // wait for answers that never come.
  server.release();
}

// A body read in place: always ready, never waits.
class ReadyBody final : public BodySource {
 public:
  // caller_ is taken when the body is made, so it has to be built on the thread that then calls
  // upload. The flag is shared by the bodies of several threads and therefore atomic.
  explicit ReadyBody(std::atomic<bool>& elsewhere) : elsewhere_(elsewhere) {}
  void start(std::function<void()>) override { note(); }
  Pull pull(std::span<std::byte> into) override {
    note();
    // Fills whatever room it is given and never reports an end, so the session must stop at the
    // announced length by itself.
    std::fill(into.begin(), into.end(), std::byte{'b'});
    return {Pull::Kind::bytes, into.size()};
  }
  void finish() override { note(); }

 private:
  void note() {
    if (std::this_thread::get_id() != caller_) elsewhere_ = true;
  }
  std::atomic<bool>& elsewhere_;
  std::thread::id caller_ = std::this_thread::get_id();
};

TEST(HttpSessionTests, ACallsCallbacksRunOnItsOwnThread) {
  LocalTrovService trov;
  // One redirect for each of the three callers.
  trov.addFault(R"({"path":"/start","action":"redirect","location":"/control/echo","times":3})");
  auto s = session();
  std::atomic<bool> elsewhere{false};
  std::atomic<int> calls{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      const auto me = std::this_thread::get_id();
      // Notes a callback and compares its thread with the one that made the call. It is used for
      // the progress of both directions and for the redirect.
      auto here = [&] {
        ++calls;
        if (std::this_thread::get_id() != me) elsewhere = true;
      };
      ReadyBody body(elsewhere);
      const auto sent = s->upload({.method = "PUT", .url = trov.baseURL() + "control/echo"}, body,
                                  300'000, [&](std::int64_t, std::int64_t) { here(); }, {});
      EXPECT_EQ(echoed(sent)["body_bytes"], 300'000);
      s->download({.url = trov.baseURL() + "control/echo"},
                  [&](std::int64_t, std::int64_t) { here(); }, {});
      HttpRequest redirected{.url = trov.baseURL() + "start"};
      redirected.allowRedirect = [&](const HttpRedirect&) {
        here();
        return true;
      };
      s->data(redirected, {});
    });
  }
  callers.clear();
  // The redirects account for three calls, so a higher number shows that progress callbacks ran as
  // well and the check was not empty.
  EXPECT_GT(calls.load(), 3);
  EXPECT_FALSE(elsewhere.load());
}

// A server that answers 200 "ok" to one request, sending its header lines
// a few bytes at a time with a pause between them.
class TricklingServer {
 public:
  TricklingServer(int pieces, std::chrono::milliseconds pause) {
    listener_ = listenOnLoopback(1, port_);
    server_ = std::jthread([this, pieces, pause] { serve(pieces, pause); });
  }
  // The shutdown ends an accept4 that no client came to; otherwise the join lasts until the server
  // has sent its lines or the client has gone.
  ~TricklingServer() {
    ::shutdown(listener_, SHUT_RDWR);
    server_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/slow"; }

 private:
  void serve(int pieces, std::chrono::milliseconds pause) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string in;
    char buffer[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.append(buffer, static_cast<std::size_t>(n));
    }
    auto send = [&](std::string_view text) {
      return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) >= 0;
    };
    // The status line goes out at once, so the pauses fall between header lines and not before the
    // answer begins.
    bool open = send("HTTP/1.1 200 OK\r\n");
    for (int i = 0; open && i < pieces; ++i) {
      std::this_thread::sleep_for(pause);
      // A send that fails clears open, which ends the loop and skips the rest of the answer.
      open = send("X-Pad: " + std::to_string(i) + "\r\n");
    }
    if (open) send("Content-Length: 2\r\nConnection: close\r\n\r\nok");
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::jthread server_;
};

// The idle time-out counts header bytes as movement also for a call that
// keeps no header fields (and so is not told of each line).
TEST(HttpSessionTests, AnAnswersHeaderLinesTricklingInKeepACallAlive) {
  // Twelve pauses of 250 ms take 3 seconds, twice the time-out of 1.5, while each gap is far below
  // it. The call survives only if every line starts the idle clock again.
  TricklingServer server(12, std::chrono::milliseconds(250));
  auto s = session({.requestTimeout = Seconds(1.5)});
  const auto answer = s->data({.url = server.url(), .keepHeaders = false}, {});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok");
  EXPECT_TRUE(answer.headers.empty());
}

// A connection keeps its options from call to call: each call must go out
// as asked whatever the call before it over the same connection was.
TEST(HttpSessionTests, CallsOfEveryKindInTurnOverOneConnectionEachGoOutAsAsked) {
  LocalTrovService trov;
  auto s = session();
  const std::string echo = trov.baseURL() + "control/echo";
  struct Call {
    std::string method;
    std::string body;
    // At -1 the call goes through data() with body, which may be empty; from 0 up it goes through
    // upload().
    std::int64_t streamed = -1;  // an upload of this many bytes
  };
  // The order puts bodies, streams and calls with neither next to each other. A DELETE without a
  // body follows a POST, for example, and a HEAD follows a streamed POST, so a setting left over
  // from the neighbour would show.
  const std::vector<Call> calls = {
      {"PUT", "", 70'000}, {"POST", R"({"a":1})"}, {"GET", ""},    {"HEAD", ""},
      {"POST", ""},        {"DELETE", ""},         {"PUT", "", 5}, {"DELETE", "xyz"},
      {"GET", ""},         {"POST", "", 3},        {"HEAD", ""},   {"PUT", "ab"},
  };
  std::atomic<bool> elsewhere{false};
  for (const Call& call : calls) {
    // Calls that keep the answer's header fields and calls that do not take
    // turns too.
    const bool keepHeaders = (&call - calls.data()) % 3 != 1;
    HttpRequest request{
        .method = call.method, .url = echo, .body = call.body, .keepHeaders = keepHeaders};
    HttpResponse answer;
    if (call.streamed >= 0) {
      ReadyBody body(elsewhere);
      answer = s->upload(request, body, call.streamed, {}, {});
    } else {
      answer = s->data(request, {});
    }
    // Calls are made one at a time, so the last request recorded is the one just sent.
    const auto seen = trov.requests().back();
    EXPECT_EQ(seen.method, call.method) << "call " << &call - calls.data();
    EXPECT_EQ(answer.headers.empty(), !keepHeaders) << "call " << &call - calls.data();
    // An answer to HEAD has no body, so there is no echo to parse; the method and the headers were
    // checked above.
    if (call.method == "HEAD") {
      EXPECT_TRUE(answer.body.empty());
      continue;
    }
    ASSERT_EQ(answer.status, 200) << call.method;
    // The streamed length where there is one, otherwise the size of the body: 70,000 for the first
    // call, 7 for the second and 0 for the third.
    const auto bytes = call.streamed >= 0 ? call.streamed : std::ssize(call.body);
    EXPECT_EQ(echoed(answer)["body_bytes"], bytes) << "call " << &call - calls.data();
  }
  std::set<int> ports;
  for (const auto& r : trov.requests()) ports.insert(r.remotePort);
  // A single client port shows that all twelve calls shared one connection; over several,
  // leftovers between calls would go unseen.
  EXPECT_EQ(ports.size(), 1u);
}

}  // namespace
}  // namespace trov
