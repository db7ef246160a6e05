// Requests no well-behaved client sends, as an attacker on the loopback port
// would send them: each is refused with its status and the API's JSON error,
// none ties up the service, and it goes on answering.

#include <gtest/gtest.h>

#include <atomic>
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
  std::string manyLines, bigHead;
  for (int i = 0; i <= 100; ++i) manyLines += "X-Line-" + std::to_string(i) + ": 1\r\n";
  for (int i = 0; i < 9; ++i)
    bigHead += "X-Big-" + std::to_string(i) + ": " + std::string(8000, 'a') + "\r\n";
  const std::string chunk = bytes.substr(0, 65536);

  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string says;  // part of the "error" sentence
    bool closes;       // the connection ends after the answer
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
      {"an unknown address", request("GET /api/nothing"), 404,
       "The trov has no such address: GET /api/nothing.", false},
      {"a method the address does not take", request("PUT /api/whoami", "Content-Length: 0\r\n"),
       405, "it takes GET there", false},
      // A body whose chunks are not well formed: its end cannot be found.
      {"a chunk size that is no number",
       post("Transfer-Encoding: chunked\r\n", "zz\r\n{}\r\n0\r\n\r\n"), 400,
       "The request's body broke off, or its chunks are not well formed.", true},
  };
  for (const Case& c : cases) {
    RawConnection connection(trov.port());
    ASSERT_TRUE(connection.send(c.request)) << c.what;
    auto answer = connection.answer(c.closes);
    EXPECT_EQ(answer.status, c.status) << c.what;
    EXPECT_EQ(answer.headers["content-type"], "application/json") << c.what;
    json body = json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(body.is_object() && body["error"].is_string()) << c.what << ": " << answer.body;
    EXPECT_NE(body["error"].get<std::string>().find(c.says), std::string::npos)
        << c.what << ": " << body["error"];
    if (c.closes) {
      EXPECT_TRUE(answer.closed) << c.what;
    }
  }
  EXPECT_EQ(api.get("api/whoami").status, 200);
  // The chunk sent under "01" was not kept as chunk 1.
  EXPECT_EQ(api.post("api/upload/begin", {{"path", "Jobs/a.bin"},
                                          {"size", bytes.size()},
                                          {"sha256", service::sha256Hex(bytes)},
                                          {"mtime", 1.0}})
                .json()["have"],
            json::array());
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

TEST(BadRequestTests, AFloodOfHeaderLinesLeavesTheServicesMemoryWhereItWas) {
  TempDir data;
  ServiceProcess trov(data.path());
  ServiceClient api(trov.baseURL(), trov.token());
  ASSERT_EQ(api.get("api/whoami").status, 200);
  const long before = residentKiB(trov.pid());
  // 160 MB of 8 KiB header lines, 8 MB on each of twenty connections at once.
  const std::string line = "X-Fill: " + std::string(8192 - 10, 'a') + "\r\n";
  std::atomic<int> refused{0};
  std::atomic<std::int64_t> sent{0};
  std::vector<std::thread> floods;
  for (int i = 0; i < 20; ++i) {
    floods.emplace_back([&] {
      RawConnection connection(trov.port());
      connection.send("GET /api/whoami HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      for (std::int64_t n = 0; n < 8'000'000 && connection.send(line); n += 8192) sent += 8192;
      if (connection.answer().status == 431) ++refused;
    });
  }
  for (auto& t : floods) t.join();
  const long after = residentKiB(trov.pid());
  ASSERT_GT(before, 0);
  EXPECT_EQ(refused, 20);
  EXPECT_LT(after - before, 50 * 1024) << before << " KiB before, " << after << " KiB after";
  RecordProperty("resident_kib_before", static_cast<int>(before));
  RecordProperty("resident_kib_after", static_cast<int>(after));
  RecordProperty("flood_bytes_sent", std::to_string(sent.load()));
  EXPECT_EQ(api.get("api/whoami").status, 200);
}

}  // namespace
}  // namespace trov::test
