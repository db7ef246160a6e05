#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace trov {

// One file-manager domain as the registry holds it.
struct ProviderDomain {
  std::string identifier;
  std::string displayName;
  bool userEnabled = true;      // the person has the domain switched on
  bool isDisconnected = false;  // marked unreachable for now; everything stays
  bool operator==(const ProviderDomain&) const = default;
};

// One item whose contents the file manager holds on this computer.
struct MaterialisedItem {
  std::string identifier;
  std::string filename;
  std::optional<std::int64_t> documentSize{};  // none for folders
  bool operator==(const MaterialisedItem&) const = default;
};

struct MaterialisedPage {
  std::vector<MaterialisedItem> items;
  std::optional<std::string> next{};  // the next page's token; none after the last
};

// The application's view of its file-manager domains: what the system's
// domain manager does elsewhere. Every call may block (it reaches the
// registry and the host that mounts the domains), so callers run it off the
// main queue. Failures throw ProviderError with their own domain, code and
// sentence; adding an identifier that is registered already throws the Cocoa
// "file exists" error (code 516).
class DomainManager {
 public:
  static constexpr std::int64_t alreadyExists = 516;
  // The first page of a listing of materialised items.
  static constexpr const char* firstPage = "";

  virtual ~DomainManager() = default;

  // Every registered domain, in registration order.
  virtual std::vector<ProviderDomain> domains() = 0;
  virtual void add(const ProviderDomain& domain) = 0;
  // Removes the domain, keeping what was changed in it and not yet sent:
  // answers the folder those files were left in, or none when there were
  // none. The domain is unmounted by the time this returns.
  virtual std::optional<std::filesystem::path> remove(const std::string& identifier) = 0;
  // Marks the domain unreachable for now (`reason` is shown to the person),
  // keeping everything, and reachable again.
  virtual void disconnect(const std::string& identifier, const std::string& reason) = 0;
  virtual void reconnect(const std::string& identifier) = 0;
  // The person's switch for the domain: only an enabled domain is mounted.
  virtual void setUserEnabled(const std::string& identifier, bool enabled) = 0;
  // Asks the domain to look at its working set again.
  virtual void signalWorkingSet(const std::string& identifier) = 0;
  // Tells the domain that the file-provider error `code` is resolved, so that
  // what stopped on it is tried again.
  virtual void signalErrorResolved(const std::string& identifier, std::int64_t code) = 0;
  // One page of the items the domain holds on this computer, sorted by name.
  virtual MaterialisedPage materialised(const std::string& identifier, const std::string& page,
                                        int pageSize) = 0;
  // Drops the local contents of one item; the item stays in the trov.
  virtual void evict(const std::string& identifier, const std::string& item) = 0;
  // Where the person sees the domain's root; none when it has no place yet.
  virtual std::optional<std::filesystem::path> userVisibleFolder(const std::string& identifier) = 0;
};

}  // namespace trov
