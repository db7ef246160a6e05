#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ServiceDiscovery.hpp"

namespace trov::test {

// Service discovery that a test drives by hand, on its own thread: every
// report reaches the code under test at once, inside the driving call.
class FakeServiceDiscovery final : public ServiceDiscovery {
 public:
  // What the code under test made; `alive` turns false when it drops it.
  struct Browser {
    std::string type;
    ServiceBrowser::StateHandler onState;
    ServiceBrowser::ResultsHandler onResults;
    bool alive = true;
  };
  struct Connection {
    ServiceEndpoint endpoint;
    Duration timeout{};
    ServiceConnection::Handler handler;
    int cancels = 0;
    bool alive = true;
  };

  std::unique_ptr<ServiceBrowser> browser(const std::string& type) override;
  std::unique_ptr<ServiceConnection> connection(const ServiceEndpoint& endpoint,
                                                Duration timeout) override;

  // The newest browser (which must be started and alive) gets the report.
  void setState(ServiceBrowser::State state, std::optional<DiscoveryError> error = std::nullopt);
  void setResults(const std::vector<BrowseResult>& results);

  const std::vector<std::shared_ptr<Browser>>& browsers() const { return browsers_; }
  const std::vector<std::shared_ptr<Connection>>& connections() const { return connections_; }

  // Reports to connection `index` (in the order they were made) when it is
  // still alive; false when it was dropped or never started.
  bool report(std::size_t index, ServiceConnection::Update update);
  bool ready(std::size_t index, std::optional<std::string> remoteHost);
  bool waiting(std::size_t index, int posixError);
  bool failed(std::size_t index, int posixError);

  // A result on interface `interfaceIndex` ("eth<index>").
  static BrowseResult result(const std::string& name, std::optional<TxtRecord> txt,
                             int interfaceIndex = 1);

 private:
  std::vector<std::shared_ptr<Browser>> browsers_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace trov::test
