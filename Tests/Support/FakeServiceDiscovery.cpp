/*
 * Gives the code under test thin browser and connection objects, each tied to a record that this
 * fake keeps. Starting an object stores its handlers in the record, and the driving calls look the
 * record up and invoke them directly. Records are never removed, so a test can still inspect them
 * after the object is gone, and connection indexes stay stable. Nothing here locks, so everything
 * has to run on one thread.
 */
#include "Support/FakeServiceDiscovery.hpp"

#include <cstring>
#include <stdexcept>

namespace trov::test {
namespace {

class Browser final : public ServiceBrowser {
 public:
  explicit Browser(std::shared_ptr<FakeServiceDiscovery::Browser> record)
      : record_(std::move(record)) {}
  // The record outlives this object; the flag stops later reports from reaching handlers whose
  // owner has dropped the browser.
  ~Browser() override { record_->alive = false; }
  void start(StateHandler onState, ResultsHandler onResults) override {
    record_->onState = std::move(onState);
    record_->onResults = std::move(onResults);
  }

 private:
  std::shared_ptr<FakeServiceDiscovery::Browser> record_;
};

class Connection final : public ServiceConnection {
 public:
  explicit Connection(std::shared_ptr<FakeServiceDiscovery::Connection> record)
      : record_(std::move(record)) {}
  ~Connection() override { record_->alive = false; }
  void start(Handler handler) override { record_->handler = std::move(handler); }
  // Only counts. The record stays alive with its handler, so a test can still report to a
  // cancelled connection.
  void cancel() override { ++record_->cancels; }

 private:
  std::shared_ptr<FakeServiceDiscovery::Connection> record_;
};

DiscoveryError posix(int code) {
  return {DiscoveryError::Domain::posix, code, std::strerror(code)};
}

}  // namespace

std::unique_ptr<ServiceBrowser> FakeServiceDiscovery::browser(const std::string& type) {
  browsers_.push_back(std::make_shared<Browser>());
  browsers_.back()->type = type;
  // Within this class plain `Browser` means the nested record, so `test::` is needed to reach the
  // wrapper. The same goes for `Connection` below.
  return std::make_unique<test::Browser>(browsers_.back());
}

std::unique_ptr<ServiceConnection> FakeServiceDiscovery::connection(const ServiceEndpoint& endpoint,
                                                                    Duration timeout) {
  connections_.push_back(std::make_shared<Connection>());
  connections_.back()->endpoint = endpoint;
  connections_.back()->timeout = timeout;
  return std::make_unique<test::Connection>(connections_.back());
}

void FakeServiceDiscovery::setState(ServiceBrowser::State state,
                                    std::optional<DiscoveryError> error) {
  // Driving a browser that is missing, dropped or not started is a mistake in the test, so it
  // throws, while `report` returns false. Older browsers cannot be reached once a newer one
  // exists.
  if (browsers_.empty() || !browsers_.back()->alive || !browsers_.back()->onState)
    throw std::logic_error("no running browser");
  browsers_.back()->onState(state, error);
}

void FakeServiceDiscovery::setResults(const std::vector<BrowseResult>& results) {
  if (browsers_.empty() || !browsers_.back()->alive || !browsers_.back()->onResults)
    throw std::logic_error("no running browser");
  browsers_.back()->onResults(results);
}

bool FakeServiceDiscovery::report(std::size_t index, ServiceConnection::Update update) {
  if (index >= connections_.size()) return false;
  // Refers to the record itself, not to the vector's slot, so it stays valid if the handler opens
  // another connection and the vector grows.
  auto& c = *connections_[index];
  if (!c.alive || !c.handler) return false;
  c.handler(update);
  return true;
}

// The remote host is passed on only here; waiting and failed carry an error instead.
bool FakeServiceDiscovery::ready(std::size_t index, std::optional<std::string> remoteHost) {
  return report(index, {ServiceConnection::State::ready, std::nullopt, std::move(remoteHost)});
}

bool FakeServiceDiscovery::waiting(std::size_t index, int posixError) {
  return report(index, {ServiceConnection::State::waiting, posix(posixError), std::nullopt});
}

bool FakeServiceDiscovery::failed(std::size_t index, int posixError) {
  return report(index, {ServiceConnection::State::failed, posix(posixError), std::nullopt});
}

BrowseResult FakeServiceDiscovery::result(const std::string& name, std::optional<TxtRecord> txt,
                                          int interfaceIndex) {
  // The service type and domain are fixed, whatever type was browsed for. Interface index 2 gives
  // the interface name "eth2".
  return {
      {name, "_trov-node._tcp", "local", interfaceIndex, "eth" + std::to_string(interfaceIndex)},
      std::move(txt)};
}

}  // namespace trov::test
