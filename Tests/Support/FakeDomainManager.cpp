/*
 * Plays a domain registry out of tables that a test fills in and reads back. Each override takes
 * `mutex` and passes a line describing the call to `record`, which may throw a scripted failure.
 * Only after that does it touch the tables, so a failed call leaves its line in `calls` and
 * changes nothing else there.
 */
#include "FakeDomainManager.hpp"

#include <algorithm>

namespace trov::test {

namespace {
ProviderError noSuchDomain() {
  return ProviderError::fileProvider(ProviderError::Code::noSuchItem, "No such domain.");
}
}  // namespace

// The caller holds `mutex`. The line is stored before a failure is looked up, so failed calls show
// in `calls` too. An entry in `failures` is not used up: it throws on every matching call until
// the test removes it.
void FakeDomainManager::record(const std::string& call) {
  calls.push_back(call);
  // Runs with `mutex` held, so the callback must not lock it or call back into this object on the
  // same thread.
  if (onCall) onCall(call);
  auto failure = failures.find(call);
  // The whole line wins over the first word: "remove a" is looked up first, then "remove". A line
  // without a space, such as "domains", is its own first word.
  if (failure == failures.end()) failure = failures.find(call.substr(0, call.find(' ')));
  if (failure != failures.end()) throw failure->second;
}

// The caller holds `mutex`; the pointer goes stale once `registered` grows or shrinks.
ProviderDomain* FakeDomainManager::find(const std::string& identifier) {
  auto it = std::find_if(registered.begin(), registered.end(),
                         [&](const ProviderDomain& d) { return d.identifier == identifier; });
  return it == registered.end() ? nullptr : &*it;
}

std::vector<std::string> FakeDomainManager::callsSnapshot() {
  std::lock_guard lock(mutex);
  return calls;
}

std::vector<ProviderDomain> FakeDomainManager::domains() {
  std::lock_guard lock(mutex);
  record("domains");
  return registered;
}

void FakeDomainManager::add(const ProviderDomain& domain) {
  std::lock_guard lock(mutex);
  record("add " + domain.identifier);
  // As the registry: adding a registered domain again keeps it.
  if (auto* same = find(domain.identifier)) {
    // Only the name is refreshed; the enabled and disconnected flags keep their values.
    same->displayName = domain.displayName;
    return;
  }
  ProviderDomain added = domain;
  // Overrides whatever flag the caller passed in.
  added.userEnabled = enableOnAdd;
  registered.push_back(added);
}

std::optional<std::filesystem::path> FakeDomainManager::remove(const std::string& identifier) {
  std::lock_guard lock(mutex);
  record("remove " + identifier);
  // An unknown domain is an error here, whereas disconnect, reconnect and setUserEnabled ignore it
  // after recording the call.
  if (!find(identifier)) throw noSuchDomain();
  std::erase_if(registered, [&](const ProviderDomain& d) { return d.identifier == identifier; });
  const auto kept = unsent.find(identifier);
  if (kept == unsent.end()) return std::nullopt;
  return kept->second;
}

void FakeDomainManager::disconnect(const std::string& identifier, const std::string& reason) {
  std::lock_guard lock(mutex);
  record("disconnect " + identifier + " " + reason);
  if (auto* d = find(identifier)) d->isDisconnected = true;
}

void FakeDomainManager::reconnect(const std::string& identifier) {
  std::lock_guard lock(mutex);
  record("reconnect " + identifier);
  if (auto* d = find(identifier)) d->isDisconnected = false;
}

void FakeDomainManager::setUserEnabled(const std::string& identifier, bool enabled) {
  std::lock_guard lock(mutex);
  record("enable " + identifier + (enabled ? " true" : " false"));
  if (auto* d = find(identifier)) d->userEnabled = enabled;
}

void FakeDomainManager::signalWorkingSet(const std::string& identifier) {
  std::lock_guard lock(mutex);
  record("signal " + identifier);
}

void FakeDomainManager::signalErrorResolved(const std::string& identifier, std::int64_t code) {
  std::lock_guard lock(mutex);
  record("resolved " + identifier + " " + std::to_string(code));
}

MaterialisedPage FakeDomainManager::materialised(const std::string& identifier,
                                                 const std::string& page, int) {
  std::lock_guard lock(mutex);
  record("page " + identifier + " " + (page.empty() ? "0" : page));
  // Creates an empty entry for a domain with no pages, which then reads as one empty page without
  // a successor.
  const auto& pages = held[identifier];
  const std::size_t index = page.empty() ? 0 : std::stoul(page);
  MaterialisedPage out;
  if (index < pages.size()) out.items = pages[index];
  // With three pages, the empty token gives page 0 and next "1", "1" gives next "2", and "2" gives
  // no next. An index past the end yields an empty page.
  if (index + 1 < pages.size()) out.next = std::to_string(index + 1);
  return out;
}

void FakeDomainManager::evict(const std::string& identifier, const std::string& item) {
  std::lock_guard lock(mutex);
  record("evict " + identifier + " " + item);
  // An emptied page stays in the list, so the tokens of the later pages still point at the same
  // pages.
  for (auto& page : held[identifier])
    std::erase_if(page, [&](const MaterialisedItem& i) { return i.identifier == item; });
}

std::optional<std::filesystem::path> FakeDomainManager::userVisibleFolder(
    const std::string& identifier) {
  std::lock_guard lock(mutex);
  record("visible " + identifier);
  const auto it = visible.find(identifier);
  if (it == visible.end()) return std::nullopt;
  return it->second;
}

}  // namespace trov::test
