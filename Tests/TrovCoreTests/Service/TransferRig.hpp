#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Support/Eventually.hpp"
#include "Support/FakeHttpSession.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestCertificates.hpp"
#include "Support/TlsTestServer.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"

namespace trov::test {

// `n` bytes of a pattern that does not repeat at any power of two.
inline std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Every progress report of one chunk send, in order.
struct ProgressReports {
  std::mutex mutex;
  std::vector<std::int64_t> seen;
  ChunkProgress callback() {
    return [this](std::int64_t n) {
      std::lock_guard lock(mutex);
      seen.push_back(n);
    };
  }
};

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
                  ++started_;
                  NodeExchange exchange{c.readHead(), {}};
                  answer(c, exchange);
                  std::lock_guard lock(mutex_);
                  exchanges_.push_back(std::move(exchange));
                }) {}

  const std::string& host() const { return host_; }
  std::int64_t port() const { return server_.port(); }
  int connections() const { return server_.accepted(); }
  // The client can read the answer before the handler has recorded the
  // exchange, so this waits for every handler that began to finish.
  std::vector<NodeExchange> exchanges() const {
    eventually([this] {
      std::lock_guard lock(mutex_);
      return exchanges_.size() == static_cast<std::size_t>(started_.load());
    });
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
  std::atomic<int> started_{0};
  TlsTestServer server_;  // last: its threads end before what they use goes
};

// A client on a fake session whose office nodes are real TLS servers on
// 127.0.0.1. Its stall watch looks often; tests of stalls shorten the rule
// itself (a short rule on a loaded machine would cut ordinary sends short).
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

// A client of the local trov service on 127.0.0.1, with its nodes trusted
// and its stall watch set up as TransferRig's.
struct ServiceRig {
  LocalTrovService trov;
  std::shared_ptr<LANRouter> router = std::make_shared<LANRouter>();
  TempDir dir;
  std::unique_ptr<HTTPTrovAPI> api;

  explicit ServiceRig(LocalTrovService::Options service = {}) : trov(service) {
    HTTPTrovAPI::Options options;
    options.session.caPem = trov.authorityPem();
    options.session.temporaryFolder = dir.path();
    options.nodes = std::make_shared<LANTransfer>(makeTlsConnector(
        {TlsTrust::anchors({TestCertificateAuthority::shared().certificatePem()})}));
    options.stallTick = std::chrono::milliseconds(20);
    api = std::make_unique<HTTPTrovAPI>(
        trov.baseURL(), [token = trov.token()] { return std::optional(token); }, router, "app",
        std::move(options));
  }

  // A local file with these bytes and an upload of it begun at `trovPath`.
  struct Upload {
    std::filesystem::path file;
    std::string uploadID;
    std::int64_t chunkSize = 0;
  };
  Upload begin(const std::string& trovPath, const std::string& bytes) {
    Upload upload{dir.write("local-" + std::to_string(++files_), bytes), {}, 0};
    const auto begun = api->begin(trovPath, static_cast<std::int64_t>(bytes.size()),
                                  FileHasher::sha256(bytes), 1'700'000'000.0, false, {});
    const auto* start = begun.as<BeginResult::Start>();
    if (!start) throw std::runtime_error("the upload did not start");
    upload.uploadID = start->uploadID;
    upload.chunkSize = start->chunkSize;
    return upload;
  }

  void addNode(const std::string& host, std::int64_t port) {
    router->add(LANNode{"Office " + host, host, "127.0.0.1", port, std::chrono::system_clock::now(),
                        false});
  }
  bool isPenalised(const std::string& host) const {
    return router->isBad(host, std::chrono::system_clock::now());
  }

  // The requests the service saw with this method and a path that starts so.
  std::size_t seen(const std::string& method, const std::string& pathStart) const {
    std::size_t n = 0;
    for (const auto& r : trov.requests()) n += r.method == method && r.path.starts_with(pathStart);
    return n;
  }

 private:
  int files_ = 0;
};

}  // namespace trov::test
