#include "MountHost.hpp"

#include <sys/wait.h>

#include <thread>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Json.hpp"
#include "Platform/Spawn.hpp"
#include "TrovProvider/TrovActions.hpp"

namespace trov {
namespace {

Json failed(const std::string& sentence) {
  return {{"ok", false}, {"error", sentence}};
}

Json failed(const ProviderError& error) {
  return {{"ok", false},
          {"error", error.localizedDescription().value_or(error.what())},
          {"domain", error.domain()},
          {"code", error.code()}};
}

}  // namespace

MountHost::MountHost(Options options)
    : options_(std::move(options)), registry_(options_.registryState, options_.visibleParent) {}

MountHost::~MountHost() {
  std::map<std::string, std::shared_ptr<FuseDomainMount>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(mounts_);
  }
  all.clear();  // each unmounts and waits for its uploads
}

void MountHost::logLine(const std::string& line) const {
  if (options_.log) options_.log(line);
}

void MountHost::run(std::stop_token stop) {
  std::stop_callback wake(stop, [&] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  while (!stop.stop_requested()) {
    // The reconcile thread's top frame: a pass that throws (an unreadable
    // registry, a folder that cannot be made) is logged, and the next
    // pass tries again.
    try {
      reconcile();
    } catch (const std::exception& error) {
      logLine(std::string("Could not bring the mounts in line with the registry: ") + error.what());
    }
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, options_.registryEvery,
                      [&] { return stop.stop_requested() || std::exchange(wake_, false); });
  }
}

void MountHost::reconcile() {
  std::lock_guard serial(reconciling_);
  const auto domains = registry_.domains();
  std::vector<std::shared_ptr<FuseDomainMount>> gone;
  std::vector<RegisteredDomain> wanted;
  {
    std::lock_guard lock(mutex_);
    for (auto it = mounts_.begin(); it != mounts_.end();) {
      const auto found = std::find_if(domains.begin(), domains.end(),
                                      [&](const auto& d) { return d.identifier == it->first; });
      if (found == domains.end() || !found->userEnabled ||
          found->visibleFolder != it->second->domain().visibleFolder) {
        gone.push_back(std::move(it->second));
        it = mounts_.erase(it);
      } else {
        it->second->update(*found);
        ++it;
      }
    }
    for (const auto& d : domains)
      if (d.userEnabled && !mounts_.count(d.identifier)) wanted.push_back(d);
  }
  gone.clear();  // unmounted outside the lock
  for (const auto& d : wanted) {
    auto mount = std::make_shared<FuseDomainMount>(d, options_.makeExtension, options_.mount);
    try {
      mount->mount();
    } catch (const std::exception& error) {
      logLine("Could not show " + d.displayName + " at " + d.visibleFolder.string() + ": " +
              error.what());
      continue;
    }
    std::lock_guard lock(mutex_);
    mounts_[d.identifier] = std::move(mount);
  }
}

Json MountHost::handle(const Json& request) {
  // Called on the control socket's thread: what fails is that one answer.
  try {
    return answer(request);
  } catch (const std::exception& error) {
    logLine(std::string("A control request failed: ") + error.what());
    return failed(error.what());
  }
}

Json MountHost::answer(const Json& request) {
  const std::string op = request.value("op", "");
  const std::string domain = request.value("domain", "");
  if (op == "reload") {
    reconcile();
    return {{"ok", true}};
  }
  if (op == "remove") return remove(domain);
  if (op == "action") {
    std::vector<std::string> paths;
    for (const auto& p : request.value("paths", Json::array()))
      if (p.is_string()) paths.push_back(p.get<std::string>());
    return action(request.value("action", ""), paths);
  }
  if (op == "identify") {
    const std::string path = request.value("path", "");
    std::vector<std::shared_ptr<FuseDomainMount>> all;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, mount] : mounts_) all.push_back(mount);
    }
    for (const auto& mount : all)
      if (const auto id = mount->identifierAt(path))
        return {{"ok", true}, {"domain", mount->domain().identifier}, {"identifier", *id}};
    return failed("Nothing of the trov is at " + path + ".");
  }
  std::shared_ptr<FuseDomainMount> mount;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = mounts_.find(domain); it != mounts_.end()) mount = it->second;
  }
  if (!mount) return failed("The domain \"" + domain + "\" is not shown here.");
  if (op == "signal") {
    mount->signal();
    return {{"ok", true}};
  }
  if (op == "resolved") {
    mount->errorResolved();
    return {{"ok", true}};
  }
  if (op == "evict") {
    const bool evicted = mount->evict(request.value("item", ""));
    return evicted ? Json{{"ok", true}} : failed("The item is open or not held here.");
  }
  if (op == "materialised") {
    Json items = Json::array();
    for (const auto& m : mount->materialised())
      items.push_back({{"identifier", m.identifier}, {"filename", m.filename}, {"size", m.size}});
    return {{"ok", true}, {"items", items}};
  }
  return failed("Unknown request \"" + op + "\".");
}

Json MountHost::remove(const std::string& identifier) {
  // Held until the registry has forgotten the domain: a reconcile in between
  // would find it still wanted and mount it again.
  std::lock_guard serial(reconciling_);
  std::shared_ptr<FuseDomainMount> mount;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = mounts_.find(identifier); it != mounts_.end()) {
      mount = std::move(it->second);
      mounts_.erase(it);
    }
  }
  mount.reset();  // unmounted, its uploads ended
  try {
    const auto unsent = registry_.remove(identifier);
    return {{"ok", true}, {"unsent", unsent ? Json(unsent->string()) : Json(nullptr)}};
  } catch (const ProviderError& error) {
    return failed(error);
  } catch (const std::exception& error) {
    return failed(error.what());
  }
}

Json MountHost::action(const std::string& action, const std::vector<std::string>& paths) {
  std::shared_ptr<FuseDomainMount> mount;
  std::vector<std::string> ids;
  for (const auto& path : paths) {
    std::vector<std::shared_ptr<FuseDomainMount>> all;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, m] : mounts_) all.push_back(m);
    }
    for (const auto& m : all) {
      if (mount && m != mount) continue;
      if (const auto id = m->identifierAt(path)) {
        mount = m;
        ids.push_back(*id);
        break;
      }
    }
  }
  if (!mount || ids.empty()) return failed("None of these are in the trov.");
  const std::string full =
      action.find('.') == std::string::npos ? std::string("example.trov.action.") + action : action;
  if (full == TrovActions::copyLinkAction) {
    if (const auto error = mount->perform(full, ids)) return failed(*error);
    return {{"ok", true}};
  }
  if (full == TrovActions::shareAction || full == TrovActions::jobNumberAction) {
    if (!options_.startUI) return failed("The window for this action is not installed.");
    std::vector<std::string> arguments = {"--action", full, "--domain", mount->domain().identifier};
    for (const auto& path : paths) arguments.push_back(path);
    options_.startUI(arguments);
    return {{"ok", true}};
  }
  return failed("Unknown action \"" + action + "\".");
}

}  // namespace trov
