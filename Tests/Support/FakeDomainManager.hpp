#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/FileProvider/ProviderError.hpp"

namespace trov::test {

// Domains held in memory. Every call is written to `calls` ("add id",
// "remove id", "disconnect id why", "signal id", "resolved id code",
// "page id token", "evict id item", …) and `onCall` sees it first; a call
// named in `failures` (by its whole line or by its first word) throws that
// error instead of acting.
class FakeDomainManager final : public DomainManager {
 public:
  std::vector<ProviderDomain> domains() override;
  void add(const ProviderDomain& domain) override;
  std::optional<std::filesystem::path> remove(const std::string& identifier) override;
  void disconnect(const std::string& identifier, const std::string& reason) override;
  void reconnect(const std::string& identifier) override;
  void setUserEnabled(const std::string& identifier, bool enabled) override;
  void signalWorkingSet(const std::string& identifier) override;
  void signalErrorResolved(const std::string& identifier, std::int64_t code) override;
  MaterialisedPage materialised(const std::string& identifier, const std::string& page,
                                int pageSize) override;
  void evict(const std::string& identifier, const std::string& item) override;
  std::optional<std::filesystem::path> userVisibleFolder(const std::string& identifier) override;

  // What the test sets up and reads; lock `mutex` while the code under test
  // may be calling.
  std::mutex mutex;
  std::vector<ProviderDomain> registered;
  std::vector<std::string> calls;
  std::map<std::string, ProviderError> failures;
  std::function<void(const std::string& call)> onCall;
  // Added domains come in with this flag.
  bool enableOnAdd = true;
  // Pages of materialised items by domain; page n's token is its index.
  std::map<std::string, std::vector<std::vector<MaterialisedItem>>> held;
  // Where each domain shows; none when absent.
  std::map<std::string, std::filesystem::path> visible;
  // The folder a removal hands back, per domain.
  std::map<std::string, std::filesystem::path> unsent;

  std::vector<std::string> callsSnapshot();

 private:
  void record(const std::string& call);
  ProviderDomain* find(const std::string& identifier);
};

}  // namespace trov::test
