/*
 * Runs the service in the test's own process and carries its state across restarts. The
 * constructor writes any TLS files first, then starts the service, then issues a token from its
 * store. startService() builds a new service object on the same data folder each time; stop()
 * leaves the old object in place, so that start() can still read its port and fault rules.
 */
#include "Support/LocalTrovService.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Platform/Files.hpp"

namespace trov::test {

LocalTrovService::LocalTrovService() : LocalTrovService(Options{}) {}

LocalTrovService::LocalTrovService(Options options) : options_(options) {
  if (options_.tls) {
    auto identity = options_.serverIdentity.value_or(
        TestCertificateAuthority::shared().issue({"127.0.0.1", "localhost", "::1"}));
    writeFileAtomically(certificates_ / "server.pem", identity.certificatePem, 0644);
    writeFileAtomically(certificates_ / "server-key.pem", identity.privateKeyPem, 0600);
    tls_ = true;
  }
  startService(options_.port);
  token_ = issueToken();
}

LocalTrovService::~LocalTrovService() {
  service_->stop();
}

void LocalTrovService::startService(int port) {
  service::TrovService::Options o;
  o.dataFolder = data_.path();
  o.port = port;
  o.chunkSize = options_.chunkSize;
  o.quota = options_.quota;
  o.clock = options_.clock;
  o.downloadsFolder = options_.downloadsFolder;
  o.timing = options_.timing;
  if (tls_) {
    o.tlsCertificate = certificates_ / "server.pem";
    o.tlsKey = certificates_ / "server-key.pem";
  }
  // Rules live in the service object, so they are copied before it goes. The old object is
  // destroyed before its successor is made on the same folder, and the rules are back before
  // start().
  auto previous = service_ ? service_->faults().rules() : std::vector<service::FaultRule>{};
  service_.reset();
  service_ = std::make_unique<service::TrovService>(o);
  for (auto& rule : previous) service_->faults().add(rule);
  service_->start();
}

void LocalTrovService::restart() {
  stop();
  start();
}

void LocalTrovService::stop() {
  service_->stop();
}

void LocalTrovService::start() {
  // options_.port may be 0, so the port comes from the last service, not from the options.
  startService(service_->port());
}

std::string LocalTrovService::issueToken(const std::string& deviceName,
                                         const std::string& account) {
  return store().issueToken(deviceName, account);
}

std::string LocalTrovService::issueSignInCode() {
  return store().issueCode();
}

void LocalTrovService::addFault(const std::string& json) {
  service_->faults().addJson(nlohmann::json::parse(json));
}

void LocalTrovService::clearFaults() {
  service_->faults().clear();
  service_->releaseStalls();
}

std::vector<service::FaultRule> LocalTrovService::faults() const {
  return service_->faults().rules();
}

std::vector<service::TrovService::RecordedRequest> LocalTrovService::requests() const {
  return service_->requests();
}

std::optional<std::string> LocalTrovService::fileBytes(const std::string& trovPath) const {
  auto path = service::TrovPath::parse(trovPath);
  // A path that doesn't parse, and the top folder itself, count as no file.
  if (!path || path->isTop()) return std::nullopt;
  return readFile(filesFolder() / trovPath);
}

void LocalTrovService::waitForChecks() {
  store().waitForChecks();
}

}  // namespace trov::test
