// Requests no well-behaved client sends, as an attacker on the loopback port
// would send them: each is refused with its status and the API's JSON error
// (or, for a route the service lacks, a bare 404 or 405), none ties up the
// service or smuggles a request past it, and it goes on answering.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "RawHttp.hpp"
#include "ServiceClient.hpp"
#include "ServiceProcess.hpp"
#include "ServiceStore.hpp"

namespace trov::test {
namespace {

using nlohmann::json;

// The service's resident memory, in KiB.
long residentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST(BadRequestTests, EachIsRefusedWithItsStatusAndASentenceAndTheServiceGoesOn) {
  LocalTrovService trov;  // chunks of 64 KiB
  ServiceClient api(trov);
  const std::string bytes = pattern(200'000);
  const std::string upload = api.post("api/upload/begin", {{"path", "Jobs/a.bin"},
                                                           {"size", bytes.size()},
                                                           {"sha256", service::sha256Hex(bytes)},
                                                           {"mtime", 1.0}})
                                 .json()["upload_id"];

  const std::string host = "Host: 127.0.0.1\r\nAuthorization: Bearer " + trov.token() + "\r\n";
  auto request = [&](const std::string& line, const std::string& headers = "",
                     const std::string& body = "") {
    return line + " HTTP/1.1\r\n" + host + headers + "\r\n" + body;
  };
  auto post = [&](const std::string& headers, const std::string& body = "") {
    return request("POST /api/folders", headers, body);
  };
  auto begin = [&](const std::string& size) {
    const std::string body = R"({"path":"Jobs/b.bin","sha256":")" + service::sha256Hex("") +
                             R"(","mtime":1,"size":)" + size + "}";
    return request("POST /api/upload/begin",
                   "Content-Length: " + std::to_string(body.size()) + "\r\n", body);
  };
  auto chunked = [&](const std::string& body) {
    return post("Transfer-Encoding: chunked\r\n", body);
  };
  // A request hidden in a body: it must never be answered.
  const std::string hidden = "GET /api/whoami?smuggled HTTP/1.1\r\n" + host + "\r\n";
  auto withHidden = [&](const std::string& line, const std::string& headers = "") {
    return line + " HTTP/1.1\r\n" + host + headers +
           "Content-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden;
  };
  // "POST /api/" and a name, to make a request line of `length` bytes.
  auto lineOf = [](std::size_t length) {
    return "POST /api/" + std::string(length - std::string("POST /api/ HTTP/1.1").size(), 'x');
  };
  std::string manyLines, bigHead;
  for (int i = 0; i <= 100; ++i) manyLines += "X-Line-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 9; ++i)
    bigHead += "X-Big-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  const std::string chunk = bytes.substr(0, 65536);
  const std::string notFramed = "chunks are not well formed";
  const std::string bare;  // an answer with no body at all

  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string says;  // part of the "error" sentence; empty: a bare answer
    bool closes;       // the connection ends after the answer (else it serves the next)
  };
  const Case cases[] = {
      // Lengths that no body has: answered at once, not waited for.
      {"a negative length", post("Content-Length: -1\r\n"), 400,
       "The Content-Length \"-1\" is not a whole number of bytes.", true},
      {"a large negative length", post("Content-Length: -99999999999\r\n"), 400,
       "\"-99999999999\" is not a whole number", true},
      {"a length of 2^64 + 1", post("Content-Length: 18446744073709551617\r\n"), 400,
       "A body of 18446744073709551617 bytes is more than this address takes (at most 33554432 "
       "bytes).",
       true},
      {"a length of 10^30", post("Content-Length: 1" + std::string(30, '0') + "\r\n"), 400,
       "more than this address takes", true},
      {"a length past the JSON limit", post("Content-Length: 33554433\r\n"), 400,
       "at most 33554432 bytes", true},
      {"a chunk longer than a chunk",
       request("PUT /api/upload/" + upload + "/0", "Content-Length: 65537\r\n"), 400,
       "at most 65536 bytes", true},
      {"a length given as a list", post("Content-Length: 2, 2\r\n", "{}"), 400,
       "\"2, 2\" is not a whole number", true},
      // Heads read one way here and another way by a proxy in front.
      {"two different lengths", post("Content-Length: 2\r\nContent-Length: 3\r\n", "{}"), 400,
       "two different Content-Length values (2 and 3)", true},
      {"a length and chunks", post("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "{}"),
       400, "both a Content-Length and a Transfer-Encoding", true},
      {"a coding other than chunked", post("Transfer-Encoding: gzip, chunked\r\n"), 501,
       "not \"gzip, chunked\"", true},
      {"a header line without a colon", post("X-Broken header\r\n"), 400,
       "A header line has no colon: \"X-Broken header\".", true},
      {"a blank before the colon", post("X-Broken : value\r\n"), 400, "is not a header name", true},
      {"a folded header line", post("X-Note: one\r\n two\r\n"), 400, "folded", true},
      {"a NUL in a value", post(std::string("X-Note: a\0b\r\n", 13)), 400,
       "The value of X-Note holds a control character (%00).", true},
      {"a bare line feed", "GET /api/whoami HTTP/1.1\nHost: 127.0.0.1\n\n", 400, "bare line feed",
       true},
      {"a GET with a body", request("GET /api/whoami", "Content-Length: 5\r\n", "hello"), 400,
       "A GET request carries no body.", true},
      // Heads past the bounds.
      {"a request line too long", request("GET /api/" + std::string(9000, 'x')), 414,
       "The request line is longer than the 8192 bytes", true},
      {"a header line too long", post("X-Long: " + std::string(9000, 'a') + "\r\n"), 431,
       "A header line is longer than the 8192 bytes", true},
      {"too many header lines", post(manyLines), 431, "more than the 100 header lines", true},
      {"too large a head", post(bigHead), 431, "more than the 65536 bytes", true},
      // Request lines.
      {"an unknown method", request("BREW /api/whoami"), 501,
       "The trov does not take the method BREW.", true},
      {"another HTTP", "GET /api/whoami HTTP/2.0\r\n\r\n", 505, "not HTTP/2.0", true},
      {"no request line", "hello\r\n\r\n", 400, "not a method, an address and a version", true},
      {"a byte no address holds", request("GET /api/item?path=\xff"), 400, "(%FF)", true},
      // Addresses that are not text.
      {"%ff as an item's path", request("GET /api/item?path=%ff"), 400,
       "The value of \"path\" in the address is not UTF-8 text: %FF.", false},
      {"%ff as a folder's path", request("GET /api/folders?path=Jobs/%ff"), 400,
       "is not UTF-8 text: Jobs/%FF.", false},
      {"%ff as a path to bin", request("DELETE /api/files?path=%ff"), 400,
       "is not UTF-8 text: %FF.", false},
      {"dots written overlong", request("GET /api/item?path=%c0%ae%c0%ae"), 400,
       "is not UTF-8 text: %C0%AE%C0%AE.", false},
      {"%ff in the path", request("GET /api/item/%ff"), 400,
       "The address is not UTF-8 text: /api/item/%FF.", false},
      // What the API never writes, and what it does not have.
      {"a chunk index with a leading zero",
       request("PUT /api/upload/" + upload + "/01", "Content-Length: 65536\r\n", chunk), 400,
       "That is not a chunk number: 01.", false},
      {"a size of 2^64", begin("18446744073709551616"), 400,
       "The size must be a whole number of bytes, at most 9223372036854775807.", false},
      {"a size of 2^63", begin("9223372036854775808"), 400, "must be a whole number of bytes",
       false},
      // Routes the service lacks: bare, so that a client tells them from a
      // route's own 404 ("no such child").
      {"an unknown address", request("GET /api/nothing"), 404, bare, false},
      {"a method the address does not take", request("PUT /api/whoami", "Content-Length: 0\r\n"),
       405, bare, false},
      {"a POST without a length to an address holding %0A", request("POST /api/a%0Ab"), 404, bare,
       false},
      // A body whose chunks are not well formed: its end cannot be found.
      {"a chunk size that is no number", chunked("zz\r\n{}\r\n0\r\n\r\n"), 400, notFramed, true},
      {"a chunk size written 0x", chunked("0x2\r\n{}\r\n0\r\n\r\n"), 400, notFramed, true},
      {"a chunk size with a plus", chunked("+2\r\n{}\r\n0\r\n\r\n"), 400, notFramed, true},
      {"a chunk size after a blank", chunked(" 2\r\n{}\r\n0\r\n\r\n"), 400, notFramed, true},
      {"a negative chunk size", chunked("-2\r\n{}\r\n0\r\n\r\n"), 400, notFramed, true},
      {"junk after a chunk's data", chunked("2\r\n{}XY\r\n0\r\n\r\n"), 400, notFramed, true},
      {"a bare line feed after a chunk's data", chunked("2\r\n{}\n0\r\n\r\n"), 400, notFramed,
       true},
      {"a bare line feed after a size line", chunked("2\n{}\r\n0\r\n\r\n"), 400, notFramed, true},
      {"a chunk-size line too long", chunked("2;" + std::string(9000, 'x') + "\r\n{}\r\n0\r\n\r\n"),
       400, "A chunk's size line is longer than the 8192 bytes the trov takes.", true},
      // Bodies the library used to leave unread, to run as the next request:
      // here each is read as the body it is (the hidden request is JSON to
      // no one, or the body of a route the service lacks).
      {"a Range on a POST with a body", withHidden("POST /api/folders", "Range: garbage\r\n"), 400,
       "The request is not JSON.", false},
      {"a request line of 8,191 bytes", withHidden(lineOf(8191)), 404, bare, false},
      {"a request line of 8,192 bytes", withHidden(lineOf(8192)), 404, bare, false},
      {"a request line of 8,193 bytes", withHidden(lineOf(8193)), 414,
       "The request line is longer than the 8192 bytes", true},
      // Targets and hosts.
      {"HTTP/1.1 without a Host",
       "GET /api/whoami HTTP/1.1\r\nAuthorization: Bearer " + trov.token() + "\r\n\r\n", 400,
       "An HTTP/1.1 request must say which host it is for (Host).", true},
      {"two Hosts", request("GET /api/whoami", "Host: 127.0.0.1\r\n"), 400,
       "The request gives Host more than once", true},
      {"a target without its slash", request("GET api/whoami"), 400,
       "The address api/whoami is neither a path beginning with \"/\" nor a whole http address.",
       true},
      {"a target of an asterisk", request("OPTIONS *"), 400, "is neither a path", true},
  };
  const std::string next = "GET /control/echo?next HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (const Case& c : cases) {
    RawConnection connection(trov.port());
    ASSERT_TRUE(connection.send(c.request)) << c.what;
    auto answer = connection.answer(c.closes);
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.says.empty()) {
      EXPECT_EQ(answer.body, "") << c.what;
    } else {
      EXPECT_EQ(answer.headers["content-type"], "application/json") << c.what;
      json body = json::parse(answer.body, nullptr, false);
      ASSERT_TRUE(body.is_object() && body["error"].is_string()) << c.what << ": " << answer.body;
      EXPECT_NE(body["error"].get<std::string>().find(c.says), std::string::npos)
          << c.what << ": " << body["error"];
    }
    if (c.closes) {
      EXPECT_TRUE(answer.closed) << c.what;
    } else {
      // The connection reads what comes next as the next request.
      ASSERT_TRUE(connection.send(next)) << c.what;
      auto after = connection.answer();
      EXPECT_EQ(after.status, 200) << c.what;
      EXPECT_EQ(json::parse(after.body, nullptr, false).value("target", ""), "/control/echo?next")
          << c.what;
    }
  }
  for (const auto& seen : trov.requests())
    EXPECT_EQ(seen.target.find("smuggled"), std::string::npos) << seen.method << " " << seen.target;
  EXPECT_EQ(api.get("api/whoami").status, 200);
  // The chunk sent under "01" was not kept as chunk 1.
  EXPECT_EQ(api.post("api/upload/begin", {{"path", "Jobs/a.bin"},
                                          {"size", bytes.size()},
                                          {"sha256", service::sha256Hex(bytes)},
                                          {"mtime", 1.0}})
                .json()["have"],
            json::array());
}

// RFC 9112: an absolute-form target is served as its path and query, and
// an HTTP/1.0 request needs no Host.
TEST(BadRequestTests, AnAbsoluteTargetIsServedAsItsPath) {
  LocalTrovService trov;
  RawConnection connection(trov.port());
  const std::string port = std::to_string(trov.port());
  ASSERT_TRUE(connection.send("GET http://127.0.0.1:" + port +
                              "/api/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              trov.token() + "\r\n\r\n"));
  auto whoami = connection.answer();
  EXPECT_EQ(whoami.status, 200);
  EXPECT_TRUE(json::parse(whoami.body, nullptr, false).contains("email")) << whoami.body;
  ASSERT_TRUE(
      connection.send("GET HTTP://localhost:" + port + "?a=1 HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(connection.answer().status, 404);  // "/?a=1": no such route
  ASSERT_TRUE(connection.send("POST http://127.0.0.1:" + port +
                              "/control/echo?b=2 HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi"));
  auto echo = connection.answer(true);
  EXPECT_EQ(echo.status, 200);
  auto echoed = json::parse(echo.body, nullptr, false);
  EXPECT_EQ(echoed.value("target", ""), "/control/echo?b=2");
  EXPECT_EQ(echoed.value("body_bytes", -1), 2);
  EXPECT_TRUE(echo.closed);  // HTTP/1.0 without keep-alive
}

// Connections that hold the service as long as they may (sending nothing,
// a head or a body a byte a second, NUL bytes with no line end), more of
// them than the 64 threads that once served every connection: a request
// on a new connection is still answered at once.
TEST(BadRequestTests, HeldConnectionsLeaveRoomForEveryOtherRequest) {
  using namespace std::chrono;
  LocalTrovService trov;
  const std::string auth = "Host: 127.0.0.1\r\nAuthorization: Bearer " + trov.token() + "\r\n";
  const std::string head = "GET /api/whoami HTTP/1.1\r\n" + auth + "\r\n";
  const std::string body = R"({"path":"Jobs/Slow"})";
  std::vector<std::unique_ptr<RawConnection>> silent, heads, bodies, zeros;
  for (int i = 0; i < 24; ++i) {
    for (auto* group : {&silent, &heads, &bodies, &zeros})
      group->push_back(std::make_unique<RawConnection>(trov.port()));
    ASSERT_TRUE(bodies.back()->send("POST /api/folders HTTP/1.1\r\n" + auth +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n"));
    zeros.back()->send(std::string(4096, '\0'));
  }
  std::vector<double> waits;
  for (std::size_t i = 0; i < 6; ++i) {
    for (auto& c : heads) ASSERT_TRUE(c->send(head.substr(i, 1)));
    for (auto& c : bodies) ASSERT_TRUE(c->send(body.substr(i, 1)));
    const auto asked = steady_clock::now();
    ServiceClient api(trov);  // a connection of its own
    EXPECT_EQ(api.get("api/whoami").status, 200);
    waits.push_back(duration<double>(steady_clock::now() - asked).count());
    std::this_thread::sleep_for(1s);
  }
  for (double wait : waits) EXPECT_LT(wait, 1.0);
  RecordProperty("slowest_whoami_seconds",
                 std::to_string(*std::max_element(waits.begin(), waits.end())));
}

// With short waits: a connection that sends nothing ends without a word, a
// head or a body that trickles is refused (408) and let go, and a body sent
// in pieces with pauses, as a paced upload sends it, comes whole.
TEST(BadRequestTests, SlowClientsAreLetGoAndPacedBodiesAreNot) {
  using namespace std::chrono_literals;
  LocalTrovService::Options options;
  options.timing.firstByte = 1s;
  options.timing.wholeHead = 2s;
  options.timing.bodyStill = 3s;
  options.timing.bodyBytesPerSecond = 1024;
  LocalTrovService trov(options);
  const std::string host = "Host: 127.0.0.1\r\n";
  RawConnection silent(trov.port()), head(trov.port()), body(trov.port()), paced(trov.port());
  auto trickle = [](RawConnection& to, std::string bytes, std::chrono::milliseconds gap) {
    return std::jthread([&to, bytes, gap](std::stop_token stop) {
      for (std::size_t i = 0; i < bytes.size() && !stop.stop_requested(); i += 1) {
        if (!to.send(bytes.substr(i, 1))) return;
        std::this_thread::sleep_for(gap);
      }
    });
  };
  std::jthread heads = trickle(head, "GET /control/echo HTTP/1.1\r\n" + host + "\r\n", 300ms);
  ASSERT_TRUE(body.send("POST /control/echo HTTP/1.1\r\n" + host + "Content-Length: 100\r\n\r\n"));
  std::jthread bodies = trickle(body, std::string(100, 'b'), 300ms);
  ASSERT_TRUE(
      paced.send("POST /control/echo HTTP/1.1\r\n" + host + "Content-Length: 16384\r\n\r\n"));
  std::jthread pieces([&paced] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(1s);
      if (!paced.send(std::string(4096, 'p'))) return;
    }
  });

  auto quiet = silent.answer(true);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_TRUE(quiet.closed);
  auto slowHead = head.answer(true);
  EXPECT_EQ(slowHead.status, 408);
  EXPECT_EQ(json::parse(slowHead.body, nullptr, false).value("error", ""),
            "The request's head did not all come within 2 seconds.");
  EXPECT_TRUE(slowHead.closed);
  auto slowBody = body.answer(true);
  EXPECT_EQ(slowBody.status, 408);
  EXPECT_NE(json::parse(slowBody.body, nullptr, false).value("error", "").find("came too slowly"),
            std::string::npos)
      << slowBody.body;
  EXPECT_TRUE(slowBody.closed);
  auto whole = paced.answer();
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(json::parse(whole.body, nullptr, false).value("body_bytes", -1), 16384);
}

TEST(BadRequestTests, SeventyBadLengthsHoldNoWorkerFromARequestAfterThem) {
  LocalTrovService trov;
  const char* lengths[] = {"-1", "-99999999999", "18446744073709551617",
                           "1000000000000000000000000000000"};
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 70; ++i) {
    held.push_back(std::make_unique<RawConnection>(trov.port()));
    ASSERT_TRUE(held.back()->send("POST /api/folders HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                  std::string("Content-Length: ") + lengths[i % 4] + "\r\n\r\n"));
  }
  // All seventy still open on this side (the service's thread pool has 64).
  ServiceClient api(trov);
  EXPECT_EQ(api.get("api/whoami").status, 200);
  for (auto& connection : held) {
    auto answer = connection->answer(true);
    EXPECT_EQ(answer.status, 400);
    EXPECT_TRUE(answer.closed);
  }
}

// What a flood of bytes on `connections` connections at once does to the
// service's memory: each sends `head`, then `piece` after `piece` until it
// has sent `bytes` or the service takes no more, then reads the answer.
struct Flood {
  long before = 0;  // resident KiB
  long after = 0;
  int refused = 0;  // answers of the status looked for
  std::int64_t sent = 0;
};

Flood flood(const ServiceProcess& trov, const std::string& head, const std::string& piece,
            int connections, std::int64_t bytes, int status) {
  Flood result;
  result.before = residentKiB(trov.pid());
  std::atomic<int> refused{0};
  std::atomic<std::int64_t> sent{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < connections; ++i) {
    senders.emplace_back([&] {
      RawConnection connection(trov.port());
      connection.send(head);
      for (std::int64_t n = 0; n < bytes && connection.send(piece);
           n += static_cast<std::int64_t>(piece.size()))
        sent += static_cast<std::int64_t>(piece.size());
      if (connection.answer().status == status) ++refused;
    });
  }
  for (auto& t : senders) t.join();
  result.after = residentKiB(trov.pid());
  result.refused = refused;
  result.sent = sent;
  return result;
}

void recordFlood(const Flood& f) {
  ::testing::Test::RecordProperty("resident_kib_before", static_cast<int>(f.before));
  ::testing::Test::RecordProperty("resident_kib_after", static_cast<int>(f.after));
  ::testing::Test::RecordProperty("flood_bytes_sent", std::to_string(f.sent));
}

TEST(BadRequestTests, AFloodOfHeaderLinesLeavesTheServicesMemoryWhereItWas) {
  TempDir data;
  ServiceProcess trov(data.path());
  ServiceClient api(trov.baseURL(), trov.token());
  ASSERT_EQ(api.get("api/whoami").status, 200);
  // 160 MB of 8 KiB header lines, 8 MB on each of twenty connections at once.
  const Flood f = flood(trov, "GET /api/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n",
                        "X-Fill: " + std::string(8192 - 10, 'a') + "\r\n", 20, 8'000'000, 431);
  ASSERT_GT(f.before, 0);
  EXPECT_EQ(f.refused, 20);
  EXPECT_LT(f.after - f.before, 50 * 1024)
      << f.before << " KiB before, " << f.after << " KiB after";
  recordFlood(f);
  EXPECT_EQ(api.get("api/whoami").status, 200);
}

// Chunk-size lines that never end (an extension of 32 MiB on each of eight
// connections at once) are refused once they pass their bound; none is held
// in memory. (Whether a refusal is read depends on how much of the 32 MiB
// the service has dropped before it closes.)
TEST(BadRequestTests, EndlessChunkSizeLinesLeaveTheServicesMemoryWhereItWas) {
  TempDir data;
  ServiceProcess trov(data.path());
  ServiceClient api(trov.baseURL(), trov.token());
  ASSERT_EQ(api.get("api/whoami").status, 200);
  const Flood f = flood(trov,
                        "POST /api/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            trov.token() + "\r\nTransfer-Encoding: chunked\r\n\r\n2;note=",
                        std::string(64 * 1024, 'a'), 8, 32 * 1024 * 1024, 400);
  ASSERT_GT(f.before, 0);
  EXPECT_LT(f.after - f.before, 50 * 1024)
      << f.before << " KiB before, " << f.after << " KiB after";
  recordFlood(f);
  RecordProperty("refusals_read", f.refused);
  EXPECT_EQ(api.get("api/whoami").status, 200);
}

}  // namespace
}  // namespace trov::test
