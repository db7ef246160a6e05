#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/FakeHttpSession.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TlsTestServer.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"

namespace trov::test {

// `n` bytes of a pattern that does not repeat at any power of two.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// What an office node was sent, one entry per connection.
struct NodeExchange {
  std::string head;
  std::string body;
};

// An office node on 127.0.0.1 that proves `host` with a certificate of the
// test authority and answers each connection through `answer`, after
// recording what came in. The handler reads the head; reading the body is
// left to `answer` (readBody reads what Content-Length announces).
class TestNode {
 public:
  using Answer = std::function<void(TlsTestServer::Connection&, NodeExchange&)>;

  TestNode(std::string host, Answer answer)
      : host_(std::move(host)),
        server_(TestCertificateAuthority::shared().issue({host_}),
                [this, answer = std::move(answer)](TlsTestServer::Connection& c) {
                  NodeExchange exchange{c.readHead(), {}};
                  answer(c, exchange);
                  std::lock_guard lock(mutex_);
                  exchanges_.push_back(std::move(exchange));
                }) {}

  const std::string& host() const { return host_; }
  std::int64_t port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }
  std::vector<NodeExchange> exchanges() const {
    std::lock_guard lock(mutex_);
    return exchanges_;
  }

  static void readBody(TlsTestServer::Connection& c, NodeExchange& exchange) {
    const auto at = exchange.head.find("Content-Length: ");
    if (at == std::string::npos) return;
    exchange.body = c.read(std::stoul(exchange.head.substr(at + 16)));
  }
  static void answer(TlsTestServer::Connection& c, int status, const std::string& body,
                     const std::string& headers = "") {
    c.write("HTTP/1.1 " + std::to_string(status) + " X\r\n" + headers +
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  }

 private:
  std::string host_;
  mutable std::mutex mutex_;
  std::vector<NodeExchange> exchanges_;
  TlsTestServer server_;  // last: its threads end before what they use goes
};

// A client on a fake session whose office nodes are real TLS servers on
// 127.0.0.1, with the stall rule cut to a second and looked at often.
struct TransferRig {
  static constexpr const char* base = "https://files.example.com/";

  std::shared_ptr<FakeHttpSession::Script> https = std::make_shared<FakeHttpSession::Script>();
  std::shared_ptr<LANRouter> router = std::make_shared<LANRouter>();
  std::optional<std::string> token = "tok";
  TempDir dir;
  std::unique_ptr<HTTPTrovAPI> api;

  explicit TransferRig(std::string baseURL = base) {
    HTTPTrovAPI::Options options;
    options.makeSession = FakeHttpSession::factory(https);
    options.session.temporaryFolder = dir.path();
    options.nodes = std::make_shared<LANTransfer>(makeTlsConnector(
        {TlsTrust::anchors({TestCertificateAuthority::shared().certificatePem()})}));
    options.stallTick = std::chrono::milliseconds(20);
    api = std::make_unique<HTTPTrovAPI>(
        std::move(baseURL), [this] { return token; }, router, "app", std::move(options));
    api->setStallWatch({1.0, 1.0});
  }

  // A node the router knows; `proven` also marks it as serving the API.
  void addNode(const TestNode& node, bool apiNode = true, bool proven = true) {
    addNode(node.host(), node.port(), apiNode);
    if (proven) router->setAPIVerified(node.host());
  }
  void addNode(const std::string& host, std::int64_t port, bool apiNode = true) {
    router->add(LANNode{"Office " + host, host, "127.0.0.1", port, std::chrono::system_clock::now(),
                        apiNode});
  }
  bool isPenalised(const std::string& host) const {
    return router->isBad(host, std::chrono::system_clock::now());
  }
};

}  // namespace trov::test
