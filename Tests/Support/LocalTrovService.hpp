#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Support/TempDir.hpp"
#include "Support/TestCertificates.hpp"
#include "TrovService.hpp"

namespace trov::test {

// The local trov service running inside the test, on a free loopback port,
// keeping its files in a temporary folder that goes away with it.
//
//   LocalTrovService trov;                      // http, 64 KiB chunks
//   auto api = makeClient(trov.baseURL(), trov.token());
//   trov.addFault(R"({"method":"PUT","path":"/api/upload/*/1","action":"status","status":503})");
//   ... run the client ...
//   EXPECT_EQ(trov.fileBytes("Jobs/cut.mov"), expected);
//
// With `Options::tls` set it serves https with a certificate for this
// computer's loopback names signed by TestCertificateAuthority::shared();
// give the client `authorityPem()` as its trust anchor
// (HttpSession::Configuration::caPem).
class LocalTrovService {
 public:
  struct Options {
    std::int64_t chunkSize = 64 * 1024;
    bool tls = false;
    // With tls: serve this instead (for tests of certificates that must
    // fail).
    std::optional<TestIdentity> serverIdentity{};
    // Bytes the trov may hold (413 beyond).
    std::int64_t quota = std::int64_t{1} << 40;
    // The service's time (sign-in pacing and expiry, times of changes); the
    // system's when none.
    const Clock* clock = nullptr;
    // The port to serve on; 0: a free one.
    int port = 0;
    // Files served under /downloads/ to anyone.
    std::optional<std::filesystem::path> downloadsFolder{};
    // How long a connection may keep the service waiting.
    service::ConnectionTiming timing{};
  };

  LocalTrovService();
  explicit LocalTrovService(Options options);
  ~LocalTrovService();

  std::string baseURL() const { return service_->baseURL(); }
  int port() const { return service_->port(); }
  // A device token of the sample admin, made at start.
  const std::string& token() const { return token_; }
  // A token of one of the sample accounts: "admin", "change" (Change
  // access), "download" (read-only, level 2) or "view" (level 1).
  std::string issueToken(const std::string& deviceName = "Test Mac",
                         const std::string& account = "admin");
  std::string issueSignInCode();

  // A fault rule or an array of rules, as JSON text (see FaultScript.hpp).
  void addFault(const std::string& json);
  // Drops the rules and lets the answers a "stall_answer" holds go on.
  void clearFaults();
  std::vector<service::FaultRule> faults() const;

  // Requests as they arrived (Authorization values are masked).
  std::vector<service::TrovService::RecordedRequest> requests() const;

  const std::filesystem::path& dataFolder() const { return data_.path(); }
  std::filesystem::path filesFolder() const { return data_.path() / "files"; }
  // The bytes of a landed file, or nothing when there is none.
  std::optional<std::string> fileBytes(const std::string& trovPath) const;
  // Waits until every finished upload has been checked.
  void waitForChecks();

  // Stops and starts again on the same folder and port, as after a crash
  // of the service. Tokens and faults survive; in-flight exchanges do not.
  void restart();
  // Stops answering (the port refuses connections) until start() serves
  // again on the same folder and port.
  void stop();
  void start();

  service::TrovService& service() { return *service_; }
  service::ServiceStore& store() { return service_->store(); }

  // With Options::tls: the anchor that trusts the service's certificate.
  const std::string& authorityPem() const {
    return TestCertificateAuthority::shared().certificatePem();
  }

 private:
  void startService(int port);

  Options options_;
  TempDir data_;
  TempDir certificates_;
  bool tls_ = false;
  std::unique_ptr<service::TrovService> service_;
  std::string token_;
};

}  // namespace trov::test
