// Downloads from the local trov service, with its redirects to office nodes.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Support/Eventually.hpp"
#include "TransferRig.hpp"
#include "TrovCore/Service/TrovDownload.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::NodeExchange;
using test::pattern;
using test::ServiceRig;
using test::TestNode;

// A landed file of the service, and its item id.
std::int64_t landed(ServiceRig& rig, const std::string& trovPath, const std::string& bytes) {
  // The whole file goes up in one piece, from byte 0 for `bytes.size()` bytes. The wait sits
  // between `finish` and the lookup because the id is asked for by path, which needs the checked
  // item to be in place.
  const auto up = rig.begin(trovPath, bytes);
  rig.api->putChunk(up.uploadID, 0, up.file, 0, static_cast<std::int64_t>(bytes.size()), nullptr,
                    {}, {});
  rig.api->finish(up.uploadID, {});
  rig.trov.waitForChecks();
  return rig.api->item(trovPath, {}).id;
}

void redirectToNode(ServiceRig& rig, const TestNode& node, std::int64_t id) {
  rig.addNode("localhost", node.port());
  rig.trov.addFault(R"({"method":"GET","path":"/api/file/*","action":"redirect","location":")" +
                    std::string("https://localhost:") + std::to_string(node.port()) + "/blobs/" +
                    std::to_string(id) + R"("})");
}

TEST(DownloadService, LandsTheItemAndReadsAMissingOnesErrorFromTheBody) {
  ServiceRig rig;
  const std::string bytes = pattern(5'000);
  const auto id = landed(rig, "Jobs/cut.mov", bytes);
  // The test does not make the `out` folder itself, so the download has to.
  const auto to = rig.dir / "out" / "cut.mov";
  auto download = rig.api->download(id, to);
  download->value();
  EXPECT_EQ(readFile(to), bytes);
  // Its progress named the file the bytes were written into as they came.
  EXPECT_TRUE(download->progress()->fileURL());
  EXPECT_EQ(download->progress()->completedUnitCount(), 5'000);

  // An id 1000 past the one just landed belongs to no item in this rig, which holds a single file.
  auto missing = rig.api->download(id + 1000, rig.dir / "missing.mov");
  try {
    missing->value();
    FAIL() << "a missing item came down";
  } catch (const TrovAPIError& e) {
    EXPECT_EQ(e.kind(), TrovAPIError::Kind::server);
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(e.message(), "No such item: " + std::to_string(id + 1000));
  }
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "missing.mov"));
  EXPECT_FALSE(missing->progress()->fileURL()) << "an error's body is no file's bytes";
}

TEST(DownloadService, ARedirectToAKnownNodeHostIsFetchedFromTheNodeWithoutTheToken) {
  ServiceRig rig;
  const auto id = landed(rig, "Jobs/cut.mov", "service bytes");
  TestNode node("localhost",
                [](auto& c, NodeExchange&) { TestNode::answer(c, 200, "node bytes"); });
  redirectToNode(rig, node, id);

  auto download = rig.api->download(id, rig.dir / "cut.mov");
  download->value();
  EXPECT_EQ(readFile(rig.dir / "cut.mov"), "node bytes");
  // "node bytes" is 10 bytes and "service bytes" 13, so the count also tells whose body was
  // measured.
  EXPECT_EQ(download->progress()->completedUnitCount(), 10);
  EXPECT_FALSE(download->progress()->fileURL()) << "a node's bytes are not followed";
  const auto exchanges = node.exchanges();
  ASSERT_EQ(exchanges.size(), 1u);
  EXPECT_TRUE(exchanges[0].head.starts_with("GET /blobs/" + std::to_string(id) + " HTTP/1.1\r\n"));
  // The search is for the bare header name, so a token sent under another scheme would be caught
  // too.
  EXPECT_EQ(exchanges[0].head.find("Authorization"), std::string::npos);
  EXPECT_EQ(rig.seen("GET", "/api/file/"), 1u);
}

TEST(DownloadService, ANodeThatFailsTheFetchIsPenalisedAndTheServiceSendsTheFile) {
  ServiceRig rig;
  const auto id = landed(rig, "Jobs/cut.mov", "service bytes");
  TestNode node("localhost", [](auto& c, NodeExchange&) { TestNode::answer(c, 500, "oops"); });
  redirectToNode(rig, node, id);

  rig.api->download(id, rig.dir / "cut.mov")->value();
  EXPECT_EQ(readFile(rig.dir / "cut.mov"), "service bytes");
  EXPECT_TRUE(rig.isPenalised("localhost"));
  EXPECT_EQ(rig.seen("GET", "/api/file/"), 2u);  // the redirect, then the repeat
}

TEST(DownloadService, CancellingARedirectedNodeFetchStopsItAllWithoutPenalty) {
  ServiceRig rig;
  const auto id = landed(rig, "Jobs/cut.mov", "service bytes");
  TestNode node("localhost", [](auto& c, NodeExchange&) { c.goQuiet(); });
  redirectToNode(rig, node, id);

  auto download = rig.api->download(id, rig.dir / "cut.mov");
  // Without this wait the stop could come before the redirect was followed, and the test would
  // pass without a node fetch to cancel.
  ASSERT_TRUE(test::eventually([&] { return node.connections() == 1; }));
  std::stop_source stop;
  // `value` blocks, so it runs on its own thread; `get` below rethrows there what it threw.
  auto waiting = std::async(std::launch::async, [&] { download->value(stop.get_token()); });
  stop.request_stop();
  EXPECT_THROW(waiting.get(), Cancelled);
  // This must come before the checks below: a penalty or a second GET made late by the download's
  // thread would otherwise slip past them.
  rig.api.reset();  // waits for the download's thread: the node fetch has ended
  EXPECT_FALSE(rig.isPenalised("localhost"));
  EXPECT_EQ(rig.seen("GET", "/api/file/"), 1u);  // no repeat over HTTPS
  EXPECT_NE(readFile(rig.dir / "cut.mov"), "service bytes");
}

}  // namespace
}  // namespace trov
