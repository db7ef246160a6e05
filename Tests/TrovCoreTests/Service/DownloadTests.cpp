// Downloads against a fake session and real TLS office nodes on 127.0.0.1;
// the redirects of a real service are in DownloadServiceTests.cpp.

#include <gtest/gtest.h>

#include <future>

#include "Platform/Cancelled.hpp"
#include "Platform/Files.hpp"
#include "Support/Eventually.hpp"
#include "TransferRig.hpp"
#include "TrovCore/Service/TrovDownload.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::NodeExchange;
using test::TestNode;
using test::TransferRig;

// With no line end in `head`, `find` gives npos and the whole text comes back, so a broken request
// shows up in full in a failed comparison.
std::string requestLine(const std::string& head) {
  return head.substr(0, head.find("\r\n"));
}

// The line ends on both sides make this match a whole header line: "Bearer tok2" or a longer
// header name ending in "Authorization" does not count.
bool carriesToken(const std::string& head) {
  return head.find("\r\nAuthorization: Bearer tok\r\n") != std::string::npos;
}

// How a wait on the handle ended: "ok", "cancelled" or the error's text.
std::string outcome(TrovDownload& download, std::stop_token stop = {}) {
  // An exception of another type is not caught and fails the test that called this.
  try {
    download.value(stop);
    return "ok";
  } catch (const Cancelled&) {
    return "cancelled";
  } catch (const TrovAPIError& e) {
    return e.errorDescription();
  }
}

// An API node that sends the item's request on to `location`, and serves
// files itself: "/blobs/…" with `file` as the answer's body (status
// `fileStatus`), or goes quiet when `quiet` is set.
struct ApiNode {
  // The strings and statuses are plain fields read on the node's thread, so a test sets them
  // before it starts a download.
  std::string location = "https://node.files.example.com/blobs/9";
  int apiStatus = 302;
  int fileStatus = 200;
  std::string file = "node bytes";
  std::atomic<bool> quiet{false};
  // Declared last, so the fields its handler reads through `this` are built before the node can
  // serve and outlive it when the struct is destroyed. The captured `this` also means an ApiNode
  // must stay where it was built.
  TestNode node{"node.files.example.com", [this](auto& c, NodeExchange& x) {
                  if (requestLine(x.head).starts_with("GET /api/file/")) {
                    // The Location header is sent whatever `apiStatus` is, so with 200 the status
                    // alone decides that this is no redirect.
                    TestNode::answer(c, apiStatus, "", "Location: " + location + "\r\n");
                  } else if (quiet) {
                    c.goQuiet();
                  } else {
                    TestNode::answer(c, fileStatus, file);
                  }
                }};
};

TEST(Download, WithoutATokenThrowsAndSendsNothing) {
  TransferRig rig;
  rig.token.reset();
  // The throw comes from `download` itself, before there is a handle to wait on.
  EXPECT_THROW(rig.api->download(9, rig.dir / "out"), TrovAPIError);
  EXPECT_TRUE(rig.https->sent().empty());
}

TEST(Download, OverHttpsLandsInTheDestinationUnderTheServicesPath) {
  // The base address has a path and a trailing slash; the URL below shows them joined to
  // "api/file/9" without a doubled slash.
  TransferRig rig("https://files.example.com/trov/");
  rig.https->answer(200, "the file");
  const auto to = rig.dir / "a" / "b" / "out.mov";
  auto download = rig.api->download(9, to);
  // A download begun on the HTTPS session has a task id, while one begun on a node reports -1, as
  // the next test shows.
  EXPECT_NE(download->taskID(), -1);
  EXPECT_EQ(outcome(*download), "ok");
  EXPECT_EQ(readFile(to), "the file");
  EXPECT_TRUE(download->progress()->isFinished());
  const auto sent = rig.https->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://files.example.com/trov/api/file/9");
  EXPECT_EQ(headerValue(sent[0].headers, "Authorization"), "Bearer tok");
}

TEST(Download, AProvenApiNodeHandsTheFileOverFromANodeWithoutTheToken) {
  TransferRig rig;
  ApiNode api;
  rig.addNode(api.node);
  const auto to = rig.dir / "out.mov";
  auto download = rig.api->download(9, to);
  EXPECT_EQ(download->taskID(), -1);
  EXPECT_EQ(outcome(*download), "ok");
  EXPECT_EQ(readFile(to), "node bytes");
  EXPECT_EQ(download->progress()->totalUnitCount(), 10);
  EXPECT_EQ(download->progress()->completedUnitCount(), 10);

  const auto exchanges = api.node.exchanges();
  // One exchange asks the API for the item and carries the token; the other fetches the bytes from
  // the redirect's target and must not.
  ASSERT_EQ(exchanges.size(), 2u);
  EXPECT_EQ(requestLine(exchanges[0].head), "GET /api/file/9 HTTP/1.1");
  EXPECT_TRUE(carriesToken(exchanges[0].head));
  EXPECT_EQ(requestLine(exchanges[1].head), "GET /blobs/9 HTTP/1.1");
  EXPECT_FALSE(carriesToken(exchanges[1].head));
  EXPECT_TRUE(rig.https->sent().empty());
}

TEST(Download, ARedirectNoNodeServesIsFetchedWithoutTheToken) {
  TransferRig rig;
  ApiNode api;
  // No node is registered for this host, so the fetch goes through the HTTPS session. The query
  // must survive, and the token must not follow to a foreign host.
  api.location = "https://cdn.example.net/blobs/9?sig=1";
  rig.addNode(api.node);
  rig.https->answer(200, "cdn bytes");
  auto download = rig.api->download(9, rig.dir / "out.mov");
  EXPECT_EQ(outcome(*download), "ok");
  EXPECT_EQ(readFile(rig.dir / "out.mov"), "cdn bytes");
  EXPECT_TRUE(download->progress()->isFinished());
  const auto sent = rig.https->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, "https://cdn.example.net/blobs/9?sig=1");
  EXPECT_EQ(headerValue(sent[0].headers, "Authorization"), std::nullopt);
}

TEST(Download, ANodeThatFailsIsPenalisedAndTheDownloadRepeatedOverHttps) {
  struct Case {
    const char* what;
    int apiStatus;
    int fileStatus;
  };
  // The first node answers 200 where a redirect is expected, which counts as a failure although
  // its status is a success. The second redirects properly and then fails on the blob.
  for (const Case& c : {Case{"answers with the file itself", 200, 200},
                        Case{"fails to serve the file", 302, 500}}) {
    SCOPED_TRACE(c.what);
    TransferRig rig;
    ApiNode api;
    api.apiStatus = c.apiStatus;
    api.fileStatus = c.fileStatus;
    rig.addNode(api.node);
    rig.https->answer(200, "https bytes");
    auto download = rig.api->download(9, rig.dir / "out.mov");
    EXPECT_EQ(outcome(*download), "ok");
    EXPECT_EQ(readFile(rig.dir / "out.mov"), "https bytes");
    EXPECT_TRUE(rig.isPenalised(api.node.host()));
    const auto sent = rig.https->sent();
    ASSERT_EQ(sent.size(), 1u);
    // The repeat starts over from the item's own address, not from the location the node gave.
    EXPECT_EQ(sent[0].url, "https://files.example.com/api/file/9");
    EXPECT_TRUE(download->progress()->isFinished());
  }
}

TEST(Download, AnApiNodeNoServiceCallHasProvenIsNotUsed) {
  TransferRig rig;
  ApiNode api;
  // The node is registered, but with `false` as the last argument it is passed over without so
  // much as a connection.
  rig.addNode(api.node, true, false);
  rig.https->answer(200, "https bytes");
  EXPECT_EQ(outcome(*rig.api->download(9, rig.dir / "out.mov")), "ok");
  EXPECT_EQ(api.node.connections(), 0);
}

TEST(Download, CancellingANodeFetchStopsItWithoutPenaltyOrRepeat) {
  TransferRig rig;
  ApiNode api;
  api.quiet = true;
  rig.addNode(api.node);
  auto download = rig.api->download(9, rig.dir / "out.mov");
  // The first connection is the API request and the second the blob fetch that goes quiet. Waiting
  // for both puts the stop in the middle of the fetch.
  ASSERT_TRUE(test::eventually([&] { return api.node.connections() == 2; }));
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return outcome(*download, stop.get_token()); });
  stop.request_stop();
  EXPECT_EQ(waiting.get(), "cancelled");
  // The node's thread ends: the client can go away without waiting on it.
  rig.api.reset();
  EXPECT_FALSE(rig.isPenalised(api.node.host()));
  EXPECT_TRUE(rig.https->sent().empty());
}

}  // namespace
}  // namespace trov
