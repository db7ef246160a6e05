/*
 * Runs the TLS connector over loopback against two kinds of peer: a real TLS server with
 * certificates from a test authority, and a socket that never answers. A connection goes from
 * makeTlsConnector through connect to a stream. Failures are told apart by TlsError's kind: tls
 * for a name that does not match, connect for a peer that cannot be reached or stays quiet. A
 * requested stop surfaces as Cancelled instead.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "Platform/Cancelled.hpp"
#include "Platform/TlsStream.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/ThreadsAtRest.hpp"
#include "Support/TlsTestServer.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

// Signs the servers' certificates and is also the only anchor in testOptions, so the chain
// verifies without the system's store.
const test::TestCertificateAuthority& authority() {
  return test::TestCertificateAuthority::shared();
}

// A listening socket that never accepts: TCP connects, TLS never starts.
class SilentListener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // kernel completes TCP connections from the backlog without an accept.
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size);
    ::listen(fd_, 4);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The idle limit is the value tests vary: 200 ms in place of 30 s lets the quiet handshake fail
// quickly.
TlsOptions testOptions(Duration idle = std::chrono::seconds(30)) {
  return {TlsTrust::anchors({authority().certificatePem()}), std::chrono::seconds(5), idle};
}

TEST(TlsStreamTests, ReachesAnIPv6NodeAndReadsToTheEnd) {
  test::TlsTestServer node(
      authority().issue({"node.example.test"}),
      [](auto& c) {
        c.write(c.read(5) + " back");
        c.close();
      },
      "::1");
  // The address carries a zone, while the name to check is given separately, so the name need not
  // resolve.
  const auto stream =
      makeTlsConnector(testOptions())->connect({"::1%lo", node.port(), "node.example.test"}, {});
  stream->write("hello", {});
  std::string answer;
  for (;;) {
    // "hello back" is 10 bytes, so at most 4 at a time takes three reads or more. The last chunk
    // may carry bytes too, so they are added before the end is tested.
    auto chunk = stream->read(4, {});
    EXPECT_LE(chunk.bytes.size(), 4u);
    answer += chunk.bytes;
    if (chunk.ended) break;
  }
  EXPECT_EQ(answer, "hello back");
  stream->close();
  // Closing twice is allowed; reading afterwards is an error.
  stream->close();
  EXPECT_THROW(stream->read(1, {}), TlsError);
}

TEST(TlsStreamTests, ChecksTheNameOfAnAddressToo) {
  test::TlsTestServer node(authority().issue({"127.0.0.1"}), [](auto& c) { c.close(); });
  const auto connector = makeTlsConnector(testOptions());
  EXPECT_NO_THROW(connector->connect({"127.0.0.1", node.port(), "127.0.0.1"}, {}));
  try {
    connector->connect({"127.0.0.1", node.port(), "127.0.0.2"}, {});
    FAIL() << "accepted a certificate for another address";
  } catch (const TlsError& e) {
    EXPECT_EQ(e.kind(), TlsError::Kind::tls);
  }
  try {
    connector->connect({"127.0.0.1", node.port(), ""}, {});
    FAIL() << "accepted a connection without a name to check";
  } catch (const TlsError& e) {
    EXPECT_EQ(e.kind(), TlsError::Kind::tls);
  }
}

TEST(TlsStreamTests, AQuietHandshakeTimesOutAsAConnectFailure) {
  SilentListener listener;
  try {
    makeTlsConnector(testOptions(200ms))->connect({"127.0.0.1", listener.port(), "n"}, {});
    FAIL() << "connected to a peer that never spoke";
  } catch (const TlsError& e) {
    EXPECT_EQ(e.kind(), TlsError::Kind::connect);
  }
}

TEST(TlsStreamTests, AStopWakesAWaitingHandshakeAtOnce) {
  SilentListener listener;
  std::stop_source stop;
  // Declared after the stop source, so it is joined before the source goes away.
  std::jthread stopper([&] {
    // Stops once the handshake waits for the silent peer.
    while (!test::otherThreadsAreBlocked()) std::this_thread::yield();
    stop.request_stop();
  });
  EXPECT_THROW(makeTlsConnector(testOptions())
                   ->connect({"127.0.0.1", listener.port(), "n"}, stop.get_token()),
               Cancelled);
}

TEST(TlsStreamTests, RefusesBadEndpoints) {
  const auto connector = makeTlsConnector(testOptions());
  // A port above 65535, and a host name where a numeric address belongs.
  for (const TlsEndpoint& e :
       {TlsEndpoint{"127.0.0.1", 70'000, "n"}, TlsEndpoint{"node.example.test", 443, "n"}}) {
    try {
      connector->connect(e, {});
      FAIL() << e.address << ":" << e.port;
    } catch (const TlsError& error) {
      EXPECT_EQ(error.kind(), TlsError::Kind::connect);
    }
  }
  // A bad anchor fails when the connector is made, before any connection.
  EXPECT_THROW(makeTlsConnector({TlsTrust::anchors({"not a certificate"})}), std::invalid_argument);
}

}  // namespace
}  // namespace trov
