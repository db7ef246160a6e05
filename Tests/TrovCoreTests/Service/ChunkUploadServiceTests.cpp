// The chunk upload against the local trov service and its fault script.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <span>

#include "TransferRig.hpp"

namespace trov {
namespace {

using Reports = test::ProgressReports;
using test::pattern;
using test::ServiceRig;

// The error a chunk send ended with.
TrovAPIError chunkError(ServiceRig& rig, const ServiceRig::Upload& up, std::int64_t length) {
  try {
    rig.api->putChunk(up.uploadID, 0, up.file, 0, length, nullptr, {}, {});
  } catch (const TrovAPIError& e) {
    return e;
  }
  ADD_FAILURE() << "the chunk was taken";
  return TrovAPIError::badResponse("none");
}

TEST(ChunkUploadService, LandsAFileChunkByChunkWithProgressForEach) {
  ServiceRig rig;  // 64 KiB chunks
  const std::string bytes = pattern(150'000);
  const auto up = rig.begin("Jobs/cut.mov", bytes);
  ASSERT_EQ(up.chunkSize, 65'536);
  std::int64_t index = 0;
  for (std::int64_t offset = 0; offset < 150'000; offset += up.chunkSize, ++index) {
    const std::int64_t length = std::min<std::int64_t>(up.chunkSize, 150'000 - offset);
    Reports reports;
    rig.api->putChunk(up.uploadID, index, up.file, offset, length, nullptr, reports.callback(), {});
    EXPECT_EQ(reports.seen, (std::vector<std::int64_t>{length}));
  }
  rig.api->finish(up.uploadID, {});
  rig.trov.waitForChecks();
  EXPECT_EQ(rig.trov.fileBytes("Jobs/cut.mov"), bytes);
  for (const auto& r : rig.trov.requests()) {
    if (r.method == "PUT") {
      EXPECT_TRUE(r.header("Authorization")) << r.path;
    }
  }
}

TEST(ChunkUploadService, LandsAFileFromBytesHeldInMemory) {
  ServiceRig rig;  // 64 KiB chunks
  const std::string bytes = pattern(100'000);
  const auto up = rig.begin("Jobs/held.mov", bytes);
  // The file on disk no longer matters: only the held bytes are sent.
  std::filesystem::remove(up.file);
  const auto held = std::as_bytes(std::span(bytes));
  Reports reports;
  rig.api->putChunk(up.uploadID, 0, up.file, 0, held.first(65'536), nullptr, reports.callback(),
                    {});
  rig.api->putChunk(up.uploadID, 1, up.file, 65'536, held.subspan(65'536), nullptr, {}, {});
  EXPECT_EQ(reports.seen, (std::vector<std::int64_t>{65'536}));
  rig.api->finish(up.uploadID, {});
  rig.trov.waitForChecks();
  EXPECT_EQ(rig.trov.fileBytes("Jobs/held.mov"), bytes);
}

// The service stops reading the body, withholds its answer, or hangs up:
// each ends the send with the sentence that says where it stopped.
TEST(ChunkUploadService, AStalledOrDroppedSendEndsWithWhereItStopped) {
  // Larger than what the stream pair and the socket buffers hold together,
  // so that a service that stops reading stops the bytes moving.
  constexpr std::int64_t kChunk = 32 * 1024 * 1024;
  ServiceRig rig({.chunkSize = kChunk});
  const auto up = rig.begin("Jobs/big.mov", pattern(kChunk));
  struct Case {
    const char* fault;
    const char* sentence;
    double stallRule;
  };
  // The drop must be seen by the connection itself, so its watch is kept
  // long enough that a loaded machine cannot make the stall rule fire first.
  for (const Case& c : {
           Case{R"("action":"drop","after_bytes":100000)", "The connection dropped.", 60.0},
           Case{R"("action":"stall_read","after_bytes":0)",
                "The trov stopped taking this piece; sending it again.", 2.0},
           Case{R"("action":"no_answer")",
                "The trov took every byte and did not answer; sending it again.", 2.0},
       }) {
    SCOPED_TRACE(c.fault);
    rig.api->setStallWatch({c.stallRule, c.stallRule});
    rig.trov.addFault(std::string(R"({"method":"PUT","path":"/api/upload/*",)") + c.fault + "}");
    const TrovAPIError e = chunkError(rig, up, kChunk);
    EXPECT_EQ(e.kind(), TrovAPIError::Kind::transport);
    EXPECT_EQ(e.errorDescription(), c.sentence);
  }
}

TEST(ChunkUploadService, EachRefusalOfAChunkBecomesItsError) {
  ServiceRig rig;
  const std::string bytes = pattern(1'000);
  const auto ownPath = rig.begin("Jobs/a.mov", bytes);
  // A second upload whose chunks go to an address the service hands out.
  rig.trov.addFault(R"({"method":"POST","path":"/api/upload/begin","action":"chunk_host"})");
  const auto handedOut = rig.begin("Jobs/b.mov", bytes);

  struct Case {
    bool toTheAddress;
    std::string fault;
    TrovAPIError::Kind kind;
    int status = 0;
    std::optional<std::string> message{};
  };
  using K = TrovAPIError::Kind;
  const std::vector<Case> cases = {
      {false, R"("status":400,"body":{"error":"Chunks go to the chunk address now."})",
       K::wrongChunkRoute, 0, "Chunks go to the chunk address now."},
      {false, R"("status":400,"body":"not json")", K::wrongChunkRoute},
      {true, R"("status":400,"body":{"error":"Bad chunk."})", K::server, 400, "Bad chunk."},
      {false, R"("status":404)", K::uploadGone},
      {true, R"("status":409)", K::uploadGone},
      {false, R"("status":410)", K::uploadGone},
      {false, R"("status":401)", K::unauthorized},
      {true, R"("status":401,"body":{"error":"Not yours."})", K::server, 401, "Not yours."},
      {true, R"("status":503,"body":{"error":"Busy."})", K::server, 503, "Busy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault + (c.toTheAddress ? " on the chunk address" : " on the service's path"));
    rig.trov.addFault(R"({"method":"PUT","path":")" +
                      std::string(c.toTheAddress ? "/chunks/*" : "/api/upload/*") +
                      R"(","action":"status",)" + c.fault + "}");
    const TrovAPIError e = chunkError(rig, c.toTheAddress ? handedOut : ownPath, 1'000);
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.status(), c.status);
    if (c.kind != K::unauthorized) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // No token ever went to the address the service handed out.
  EXPECT_EQ(rig.seen("PUT", "/chunks/"), 4u);
  for (const auto& r : rig.trov.requests()) {
    if (r.path.starts_with("/chunks/")) {
      EXPECT_FALSE(r.header("Authorization"));
    }
  }
}

TEST(ChunkUploadService, ANodeThatCannotBeReachedIsPenalisedAndTheServiceGetsOneWholeChunk) {
  ServiceRig rig({.tls = true});
  const std::string bytes = pattern(100'000);
  // Chunks go to https://localhost:PORT/chunks/…, a host an office node
  // claims to serve; nothing listens where the node is said to be.
  rig.trov.addFault(R"({"method":"POST","path":"/api/upload/begin","action":"chunk_host"})");
  const auto up = rig.begin("Jobs/n.mov", bytes);
  rig.addNode("localhost", 1);

  Reports first;
  rig.api->putChunk(up.uploadID, 0, up.file, 0, 65'536, nullptr, first.callback(), {});
  EXPECT_TRUE(rig.isPenalised("localhost"));
  ASSERT_FALSE(first.seen.empty());
  EXPECT_EQ(first.seen.front(), 0);  // the node attempt's reset
  EXPECT_EQ(first.seen.back(), 65'536);
  EXPECT_EQ(rig.seen("PUT", "/chunks/"), 1u);

  // While the penalty runs the next chunk goes straight over HTTPS.
  Reports second;
  rig.api->putChunk(up.uploadID, 1, up.file, 65'536, 100'000 - 65'536, nullptr, second.callback(),
                    {});
  EXPECT_EQ(second.seen, (std::vector<std::int64_t>{100'000 - 65'536}));
  rig.api->finish(up.uploadID, {});
  rig.trov.waitForChecks();
  EXPECT_EQ(rig.trov.fileBytes("Jobs/n.mov"), bytes);
  EXPECT_EQ(rig.seen("PUT", "/chunks/"), 2u);
}

}  // namespace
}  // namespace trov
