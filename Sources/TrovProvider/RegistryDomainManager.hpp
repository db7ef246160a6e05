#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "Platform/FileProvider/DomainManager.hpp"
#include "TrovProvider/DomainRegistry.hpp"
#include "TrovProvider/FinderControl.hpp"

namespace trov {

// The application's domain manager on this computer: the registry, plus the
// running TrovFinder host, which mounts what the registry holds. A change
// the host must act on is told to it over its control socket; when no host
// answers, one is started, and it reads the registry as it starts.
class RegistryDomainManager final : public DomainManager {
 public:
  struct Options {
    DomainRegistry registry;
    FinderControl control{};
    // Starts the host; a second host exits quietly, so starting one too many is harmless.
    std::function<void()> startHost;
  };

  explicit RegistryDomainManager(Options options);
  // The person's registry, socket and the TrovFinder program at `host`.
  static std::shared_ptr<RegistryDomainManager> standard(std::filesystem::path host);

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
  // The host's one sentence for why it could not show the domain; none
  // when it shows it, has not failed, or does not run.
  std::optional<std::string> mountProblem(const std::string& identifier);
  // Starts the host when the registry enables a domain and no host answers;
  // true when it did.
  bool startIfStopped();

 private:
  // Registered, or the Cocoa "no such file" error.
  RegisteredDomain require(const std::string& identifier) const;
  // Tells a running host to read the registry again; starts one when `start`
  // and none answers.
  void reload(bool start);
  // The host's answer to a request about one domain; none when no host runs.
  // A refusal is thrown as the host worded it.
  std::optional<Json> ask(const Json& request);

  Options options_;
};

}  // namespace trov
