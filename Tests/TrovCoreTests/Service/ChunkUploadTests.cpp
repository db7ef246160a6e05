// The chunk upload against a fake session and real TLS office nodes on
// 127.0.0.1; what a real service answers is in ChunkUploadServiceTests.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "Platform/Cancelled.hpp"
#include "Support/Eventually.hpp"
#include "TransferRig.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::NodeExchange;
using Reports = test::ProgressReports;
using test::pattern;
using test::TestNode;
using test::TransferRig;

bool hasHeader(const std::string& head, const std::string& line) {
  return head.find("\r\n" + line + "\r\n") != std::string::npos;
}

void beginWithChunkBase(TransferRig& rig, const std::string& uploadID, const std::string& base) {
  rig.https->answer(
      200, R"({"upload_id":")" + uploadID + R"(","chunk_size":5,"chunk_url":")" + base + R"("})");
  rig.api->begin("Jobs/clip.mov", 10, "ab", 1.0, false, {});
}

TEST(ChunkUpload, TheTokenGoesOnlyToTheServicesOwnChunkPath) {
  TransferRig rig;
  const auto file = rig.dir.write("clip.mov", "0123456789");

  rig.api->putChunk("u1", 0, file, 2, 5, nullptr, {}, {});
  beginWithChunkBase(rig, "u2", "https://store.example.net/c/u2?sig=x");
  rig.api->putChunk("u2", 1, file, 5, 5, nullptr, {}, {});
  beginWithChunkBase(rig, "u3", "https://node.files.example.com/c/u3");

  const auto sent = rig.https->sent();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(sent[0].url, "https://files.example.com/api/upload/u1/0");
  EXPECT_EQ(headerValue(sent[0].headers, "Authorization"), "Bearer tok");
  EXPECT_EQ(headerValue(sent[0].headers, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(headerValue(sent[0].headers, "Content-Length"), "5");
  EXPECT_EQ(sent[0].body, "23456");
  EXPECT_EQ(sent[2].url, "https://store.example.net/c/u2/1?sig=x");
  EXPECT_EQ(headerValue(sent[2].headers, "Authorization"), std::nullopt);
  EXPECT_EQ(sent[2].body, "56789");

  // The same through an office node: the service's path through a proven
  // API node, a chunk address on a node's own host.
  TestNode node("node.files.example.com", [](auto& c, NodeExchange& x) {
    TestNode::readBody(c, x);
    TestNode::answer(c, 200, "{}");
  });
  rig.addNode(node);
  rig.api->putChunk("u1", 3, file, 0, 4, nullptr, {}, {});
  rig.api->putChunk("u3", 0, file, 6, 4, nullptr, {}, {});

  const auto exchanges = node.exchanges();
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(exchanges[0].head.substr(0, exchanges[0].head.find("\r\n")),
            "PUT /api/upload/u1/3 HTTP/1.1");
  EXPECT_TRUE(hasHeader(exchanges[0].head, "Authorization: Bearer tok"));
  EXPECT_TRUE(hasHeader(exchanges[0].head, "Content-Type: application/octet-stream"));
  EXPECT_TRUE(hasHeader(exchanges[0].head, "Content-Length: 4"));
  EXPECT_EQ(exchanges[0].body, "0123");
  EXPECT_EQ(exchanges[1].head.substr(0, exchanges[1].head.find("\r\n")), "PUT /c/u3/0 HTTP/1.1");
  EXPECT_EQ(exchanges[1].head.find("Authorization"), std::string::npos);
  EXPECT_EQ(exchanges[1].body, "6789");
  EXPECT_EQ(rig.https->sent().size(), 4u);  // the begin only: no chunk went over HTTPS
}

TEST(ChunkUpload, WithoutATokenNothingIsTouched) {
  TransferRig rig;
  TestNode node("node.files.example.com", [](auto&, NodeExchange&) {});
  rig.addNode(node);
  rig.token.reset();
  EXPECT_THROW(rig.api->putChunk("u1", 0, rig.dir / "missing.mov", 0, 5, nullptr, {}, {}),
               TrovAPIError);
  EXPECT_TRUE(rig.https->sent().empty());
  EXPECT_EQ(node.connections(), 0);
}

// The service said yes to what it got, but the file gave fewer bytes than
// the chunk needs: the chunk it holds is not the file's.
TEST(ChunkUpload, AFileThatGotShorterFailsTheChunkEvenWhenTheServiceSaysYes) {
  TransferRig rig;
  const auto file = rig.dir.write("clip.mov", "0123456789");
  try {
    rig.api->putChunk("u1", 1, file, 5, 20, nullptr, {}, {});
    FAIL() << "returned";
  } catch (const TrovAPIError& e) {
    EXPECT_EQ(e, TrovAPIError::transport("clip.mov is shorter than it was. Was it changed?"));
  }
  ASSERT_EQ(rig.https->sent().size(), 1u);
  EXPECT_EQ(rig.https->sent()[0].body, "56789");
}

TEST(ChunkUpload, ANodeThatFailsIsPenalisedAndTheWholeChunkGoesOverHttps) {
  const std::string bytes = pattern(3 * 262'144 + 17);
  struct Case {
    const char* what;
    bool listening;
  };
  for (const Case& c : {Case{"drops the body", true}, Case{"cannot be reached", false}}) {
    SCOPED_TRACE(c.what);
    TransferRig rig;
    const auto file = rig.dir.write("clip.mov", bytes);
    // Takes a little of the body, then hangs up.
    TestNode node("node.files.example.com", [](auto& conn, NodeExchange& x) {
      x.body = conn.read(100'000);
      conn.close();
    });
    if (c.listening) {
      beginWithChunkBase(rig, "u1", "https://node.files.example.com/c/u1");
      rig.addNode(node, false, false);
    } else {
      beginWithChunkBase(rig, "u1", "https://gone.files.example.com/c/u1");
      rig.addNode("gone.files.example.com", 1, false);  // nothing listens on port 1
    }
    Reports reports;
    const auto length = static_cast<std::int64_t>(bytes.size());
    rig.api->putChunk("u1", 0, file, 0, length, nullptr, reports.callback(), {});

    EXPECT_TRUE(rig.isPenalised(c.listening ? "node.files.example.com" : "gone.files.example.com"));
    const auto sent = rig.https->sent();
    ASSERT_EQ(sent.size(), 2u);  // the begin and one whole chunk
    EXPECT_EQ(sent[1].body, bytes);
    // Progress starts again from 0 for the HTTPS attempt and ends at the length.
    const auto zero = std::find(reports.seen.begin(), reports.seen.end(), 0);
    ASSERT_NE(zero, reports.seen.end());
    EXPECT_TRUE(std::is_sorted(zero, reports.seen.end()));
    EXPECT_EQ(reports.seen.back(), length);
  }
}

TEST(ChunkUpload, HeldBytesGoAsTheyAreUnpacedAndAPacedSendReadsTheFile) {
  // The caller's bytes, not the file's: they are what its hash was taken of.
  TransferRig rig;
  const auto file = rig.dir.write("clip.mov", "0123456789");
  const std::string held = "abcde";
  const auto bytes = std::as_bytes(std::span(held));
  Reports reports;
  rig.api->putChunk("u1", 2, file, 5, bytes, nullptr, reports.callback(), {});
  TokenBucket fast(1e9);
  rig.api->putChunk("u1", 1, file, 5, bytes, &fast, {}, {});

  const auto sent = rig.https->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, "https://files.example.com/api/upload/u1/2");
  EXPECT_EQ(headerValue(sent[0].headers, "Content-Length"), "5");
  EXPECT_EQ(sent[0].body, "abcde");
  EXPECT_EQ(reports.seen, (std::vector<std::int64_t>{5}));
  // The writer thread of a paced send reads the file.
  EXPECT_EQ(sent[1].body, "56789");
}

TEST(ChunkUpload, ANodeThatTakesEveryByteAndGoesQuietIsLeftUnpenalised) {
  TransferRig rig;
  rig.api->setStallWatch({2.0, 2.0});
  const auto file = rig.dir.write("clip.mov", pattern(300'000));
  TestNode node("node.files.example.com", [](auto& c, NodeExchange& x) {
    TestNode::readBody(c, x);
    c.goQuiet();
  });
  rig.addNode(node);
  try {
    rig.api->putChunk("u1", 0, file, 0, 300'000, nullptr, {}, {});
    FAIL() << "returned";
  } catch (const TrovAPIError& e) {
    EXPECT_EQ(e, TrovAPIError::transport(
                     "The trov took every byte and did not answer; sending it again."));
  }
  EXPECT_FALSE(rig.isPenalised(node.host()));
  EXPECT_TRUE(rig.https->sent().empty());
}

TEST(ChunkUpload, AFileThatCannotBeReadOnTheWayToANodeIsATransportFailureOfTheChunk) {
  TransferRig rig;
  TestNode node("node.files.example.com",
                [](auto& c, NodeExchange& x) { TestNode::readBody(c, x); });
  rig.addNode(node);
  try {
    rig.api->putChunk("u1", 0, rig.dir / "gone.mov", 0, 10, nullptr, {}, {});
    FAIL() << "returned";
  } catch (const TrovAPIError& e) {
    // Retried like the same failure over HTTPS; the node did nothing wrong.
    EXPECT_EQ(e, TrovAPIError::transport("Could not read gone.mov."));
  }
  EXPECT_FALSE(rig.isPenalised(node.host()));
  EXPECT_TRUE(rig.https->sent().empty());
}

TEST(ChunkUpload, CancellingTheCallerStopsTheWriterAndIsNeverAServiceError) {
  TransferRig rig;
  const auto file = rig.dir.write("clip.mov", pattern(600'000));
  TokenBucket slow(10'000);  // one piece takes about 26 s
  Reports reports;
  std::stop_source stop;
  auto call = std::async(std::launch::async, [&] {
    rig.api->putChunk("u1", 0, file, 0, 600'000, &slow, reports.callback(), stop.get_token());
  });
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(reports.mutex);
    return !reports.seen.empty();  // the first piece went on the bucket's credit
  }));
  stop.request_stop();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(call.get(), Cancelled);
  EXPECT_EQ(reports.seen, (std::vector<std::int64_t>{262'144}));
}

}  // namespace
}  // namespace trov
