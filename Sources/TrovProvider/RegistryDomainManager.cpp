/*
 * Manages domains through two channels: the registry, which holds their lasting state, and control
 * requests to a running host. Changes to a domain's state are written to the registry first and
 * then announced with reload, so a host that reads it finds the new state. Removal goes the other
 * way: the host is asked first, and the registry is edited here only when none answers. Requests
 * about one domain go through ask, which turns a refusal into an exception and leaves the caller
 * to decide what a silent host means.
 */
#include "RegistryDomainManager.hpp"

#include <algorithm>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Json.hpp"
#include "Platform/Spawn.hpp"

namespace trov {
namespace {

ProviderDomain shown(const RegisteredDomain& d) {
  return {.identifier = d.identifier,
          .displayName = d.displayName,
          .userEnabled = d.userEnabled,
          .isDisconnected = d.isDisconnected};
}

// The host's refusal as the error it stood for.
[[noreturn]] void refused(const Json& answer) {
  const std::string sentence = answer.value("error", "TrovFinder refused the request.");
  // The host's own error is rebuilt only when both its domain and its code came along; with either
  // one absent, the sentence travels under Cocoa code 4.
  if (answer.contains("domain") && answer.contains("code"))
    throw ProviderError(answer.value("domain", ""), answer.value("code", std::int64_t{0}),
                        sentence);
  throw ProviderError(std::string(ProviderError::cocoaDomain), 4, sentence);
}

}  // namespace

RegistryDomainManager::RegistryDomainManager(Options options) : options_(std::move(options)) {}

std::shared_ptr<RegistryDomainManager> RegistryDomainManager::standard(std::filesystem::path host) {
  return std::make_shared<RegistryDomainManager>(
      Options{.registry = DomainRegistry::standard(),
              .startHost = [host = std::move(host)] { spawnDetached(host, {}); }});
}

// Returns a copy of the record, so later changes in the registry do not show in it. Callers use it
// first to reject an unknown identifier before the host is asked.
RegisteredDomain RegistryDomainManager::require(const std::string& identifier) const {
  if (auto found = options_.registry.find(identifier)) return *found;
  throw ProviderError(std::string(ProviderError::cocoaDomain), 4,
                      "There is no domain \"" + identifier + "\".");
}

void RegistryDomainManager::reload(bool start) {
  // Whatever the host answers proves that it runs, so the content is not examined and no second
  // host is started.
  if (options_.control.ask({{"op", "reload"}})) return;
  if (start && options_.startHost) options_.startHost();
}

std::optional<Json> RegistryDomainManager::ask(const Json& request) {
  auto answer = options_.control.ask(request);
  // An answer without "ok" counts as a refusal. An empty result therefore means just one thing to
  // callers: no host answered.
  if (answer && !answer->value("ok", false)) refused(*answer);
  return answer;
}

std::vector<ProviderDomain> RegistryDomainManager::domains() {
  std::vector<ProviderDomain> all;
  for (const auto& d : options_.registry.domains()) all.push_back(shown(d));
  return all;
}

void RegistryDomainManager::add(const ProviderDomain& domain) {
  options_.registry.add(domain.identifier, domain.displayName);
  // An enabled, connected domain needs no second write. The reload waits until both writes are
  // done, so the host is not told of a half-set domain.
  if (!domain.userEnabled || domain.isDisconnected)
    options_.registry.change(domain.identifier, [&](RegisteredDomain& d) {
      d.userEnabled = domain.userEnabled;
      d.isDisconnected = domain.isDisconnected;
    });
  // A disabled domain is still announced to a running host, but is no reason to start one.
  reload(domain.userEnabled);
}

std::optional<std::filesystem::path> RegistryDomainManager::remove(const std::string& identifier) {
  require(identifier);
  // The host unmounts before it forgets the domain, so nothing it holds open is lost.
  if (const auto answer = ask({{"op", "remove"}, {"domain", identifier}})) {
    // "unsent" may be absent or null, which means there is no folder to report; only a string
    // becomes a path.
    const auto unsent = answer->value("unsent", Json(nullptr));
    if (unsent.is_string()) return std::filesystem::path(unsent.get<std::string>());
    return std::nullopt;
  }
  // Reached only when no host answered. A refusal has already left through ask as an exception, so
  // the domain then stays registered.
  return options_.registry.remove(identifier);
}

void RegistryDomainManager::disconnect(const std::string& identifier, const std::string& reason) {
  options_.registry.change(identifier, [&](RegisteredDomain& d) {
    d.isDisconnected = true;
    d.disconnectedReason = reason;
  });
  // A running host must learn of the disconnection, but starting one for it would serve nothing.
  reload(false);
}

void RegistryDomainManager::reconnect(const std::string& identifier) {
  const auto d = options_.registry.change(identifier, [](RegisteredDomain& d) {
    d.isDisconnected = false;
    d.disconnectedReason.clear();
  });
  // The record returned by the change tells whether the domain is enabled; a disabled one is
  // reconnected in the registry without starting a host.
  reload(d.userEnabled);
}

void RegistryDomainManager::setUserEnabled(const std::string& identifier, bool enabled) {
  options_.registry.change(identifier, [&](RegisteredDomain& d) { d.userEnabled = enabled; });
  reload(enabled);
}

std::optional<std::string> RegistryDomainManager::mountProblem(const std::string& identifier) {
  // A host that does not answer soon has nothing better to say.
  const auto answer =
      options_.control.ask({{"op", "status"}, {"domain", identifier}}, std::chrono::seconds(5));
  // The control is asked directly and not through ask, so a refusal gives no problem text here
  // instead of an exception.
  if (!answer || !answer->value("ok", false)) return std::nullopt;
  const auto problem = answer->value("problem", Json(nullptr));
  if (!problem.is_string()) return std::nullopt;
  return problem.get<std::string>();
}

bool RegistryDomainManager::startIfStopped() {
  // Asked every few seconds: a running host, the usual answer, costs no
  // read of the registry.
  if (!options_.startHost || options_.control.isRunning()) return false;
  const auto all = options_.registry.domains();
  // With no enabled domain a host would have nothing to show, so none is started and the answer is
  // false.
  if (std::none_of(all.begin(), all.end(), [](const auto& d) { return d.userEnabled; }))
    return false;
  options_.startHost();
  return true;
}

void RegistryDomainManager::signalWorkingSet(const std::string& identifier) {
  const auto d = require(identifier);
  if (!d.userEnabled) return;  // not mounted: it reads everything afresh when it is
  // A host that starts reads every folder afresh.
  if (!ask({{"op", "signal"}, {"domain", identifier}})) reload(true);
}

void RegistryDomainManager::signalErrorResolved(const std::string& identifier, std::int64_t code) {
  // An unknown identifier throws even when no host runs; a disabled domain is passed over
  // silently.
  const auto d = require(identifier);
  if (!d.userEnabled) return;
  // A host that starts sends its unsent files again.
  if (!ask({{"op", "resolved"}, {"domain", identifier}, {"code", code}})) reload(true);
}

MaterialisedPage RegistryDomainManager::materialised(const std::string& identifier,
                                                     const std::string& page, int pageSize) {
  const auto d = require(identifier);
  std::vector<MaterialisedItem> all;
  // Without a host nothing is held open or read, so there is nothing to list.
  const auto answer =
      d.userEnabled ? ask({{"op", "materialised"}, {"domain", identifier}}) : std::optional<Json>();
  if (answer)
    for (const auto& item : answer->value("items", Json::array())) {
      MaterialisedItem m{.identifier = item.value("identifier", ""),
                         .filename = item.value("filename", "")};
      if (item.contains("size") && item["size"].is_number_integer())
        m.documentSize = item["size"].get<std::int64_t>();
      all.push_back(std::move(m));
    }
  // Each page asks the host anew, so the list is sorted to keep positions comparable between
  // calls. Items with the same filename stay in the host's order.
  std::stable_sort(all.begin(), all.end(),
                   [](const auto& a, const auto& b) { return a.filename < b.filename; });
  std::size_t from = 0;
  if (!page.empty()) {
    try {
      // The page text is the index of its first item, as written into out.next below; an empty
      // text starts at 0. Text that cannot be read as a number is reported as an expired anchor.
      from = std::stoull(page);
    } catch (const std::exception&) {
      throw ProviderError::fileProvider(ProviderError::Code::syncAnchorExpired);
    }
  }
  // A page size of zero or less counts as 1, so a page that has a successor still moves forward.
  const std::size_t size = static_cast<std::size_t>(std::max(pageSize, 1));
  MaterialisedPage out;
  for (std::size_t i = from; i < all.size() && out.items.size() < size; ++i)
    out.items.push_back(all[i]);
  // With 5 items and a page size of 2, the pages start at 0, 2 and 4; at 4 the sum 6 is not below
  // 5, so no next page is named.
  if (from + size < all.size()) out.next = std::to_string(from + size);
  return out;
}

void RegistryDomainManager::evict(const std::string& identifier, const std::string& item) {
  require(identifier);
  // Only a missing host ends here; a host that refuses has its own error thrown by ask.
  if (!ask({{"op", "evict"}, {"domain", identifier}, {"item", item}}))
    throw ProviderError::fileProvider(ProviderError::Code::noSuchItem,
                                      "TrovFinder is not running, so nothing is held open.");
}

std::optional<std::filesystem::path> RegistryDomainManager::userVisibleFolder(
    const std::string& identifier) {
  // Unlike the calls that use require, an unregistered identifier gives an empty result and no
  // exception.
  if (const auto d = options_.registry.find(identifier)) return d->visibleFolder;
  return std::nullopt;
}

}  // namespace trov
