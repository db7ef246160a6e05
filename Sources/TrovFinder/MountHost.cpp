/*
 * Keeps one FUSE mount for each enabled domain of the registry and answers the application's
 * control requests about them in JSON. The loop in `run` calls `reconcile`, which drops mounts
 * that no longer match the registry, mounts what is wanted and notes failures to be retried after
 * a pause. Requests enter through `handle`, which passes them to `answer`. Two locks order the
 * work: `reconciling_` lets one change of the set of mounts run at a time and is taken first,
 * while `mutex_` guards the maps and is released before slow work such as mounting or unmounting.
 */
#include "MountHost.hpp"

#include <fuse3/fuse_log.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "Platform/FileProvider/ProviderError.hpp"
#include "Platform/Json.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Spawn.hpp"
#include "Platform/VolumeEvents.hpp"
#include "Platform/Volumes.hpp"
#include "TrovCore/Transfer/RetryPolicy.hpp"
#include "TrovProvider/TrovActions.hpp"

namespace trov {
namespace {

// The last error libfuse reported on this thread: why the mount being
// tried failed, in libfuse's words ("fuse: failed to open /dev/fuse: …").
thread_local std::string fuseSaid;

// libfuse's messages still go to standard error (the host's log), and its
// errors are kept for the sentence a failed mount gives the application.
void keepFuseLog(enum fuse_log_level level, const char* format, va_list arguments) {
  char line[1024];
  std::vsnprintf(line, sizeof line, format, arguments);
  std::fputs(line, stderr);
  // Lower levels are the more severe ones in libfuse, so warnings and chatter have been printed by
  // now but never replace the kept error.
  if (level > FUSE_LOG_ERR) return;
  std::string said = line;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  // Drops the six characters of the prefix, so "fuse: failed to open /dev/fuse" reads "failed to
  // open /dev/fuse" within the sentence built by `mountFailed`.
  if (said.starts_with("fuse: ")) said.erase(0, 6);
  fuseSaid = said;
}

Json failed(const std::string& sentence) {
  return {{"ok", false}, {"error", sentence}};
}

// Keeps the error's domain and code beside the sentence, so that the caller can tell errors apart
// without reading the text.
Json failed(const ProviderError& error) {
  return {{"ok", false},
          {"error", error.localizedDescription().value_or(error.what())},
          {"domain", error.domain()},
          {"code", error.code()}};
}

}  // namespace

MountHost::MountHost(Options options)
    : options_(std::move(options)), registry_(options_.registryState, options_.visibleParent) {
  // The log function is set for the whole process, not for one mount; `fuseSaid` being per thread
  // keeps apart what different threads are told.
  fuse_set_log_func(keepFuseLog);
}

MountHost::~MountHost() {
  // The map is emptied under the lock but its mounts are destroyed after it is released, so
  // waiting for uploads does not hold `mutex_`.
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
  // Runs on the thread that asks for the stop, or right here if that was already asked. Passing it
  // on to `stopping_` reaches a mount being made, which holds that token. Taking `mutex_` before
  // notifying keeps the wake from falling between the loop's check of its condition and its going
  // to sleep.
  std::stop_callback wake(stop, [&] {
    stopping_.request_stop();
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  // A mount or unmount anywhere wakes the next pass: one of ours may be gone.
  ThreadMainQueue watching;
  MountWatch mounts(watching, [this](const MountChanges&) {
    std::lock_guard lock(mutex_);
    wake_ = true;
    changed_.notify_all();
  });
  while (!stop.stop_requested()) {
    // The reconcile thread's top frame: a pass that throws (an unreadable
    // registry, a folder that cannot be made) is logged, and the next
    // pass tries again.
    try {
      reconcile(true);
    } catch (const std::exception& error) {
      logLine(std::string("Could not bring the mounts in line with the registry: ") + error.what());
    }
    std::unique_lock lock(mutex_);
    // The exchange uses up the flag. A change reported while `reconcile` was still running has
    // left it set, so the wait ends at once and another pass follows instead of a full
    // `registryEvery`.
    changed_.wait_for(lock, options_.registryEvery,
                      [&] { return stop.stop_requested() || std::exchange(wake_, false); });
  }
}

void MountHost::reconcile(bool waited) {
  std::lock_guard serial(reconciling_);
  // Read before anything is changed: if this throws, the mounts stay as they were.
  const auto domains = registry_.domains();
  std::vector<std::shared_ptr<FuseDomainMount>> gone;
  std::vector<RegisteredDomain> wanted;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    for (auto it = mounts_.begin(); it != mounts_.end();) {
      const auto found = std::find_if(domains.begin(), domains.end(),
                                      [&](const auto& d) { return d.identifier == it->first; });
      // A domain whose visible folder changed is dropped here too. As it is then missing from
      // `mounts_`, the loop over `domains` below finds it wanted and mounts it at the new folder
      // in the same pass.
      if (found == domains.end() || !found->userEnabled ||
          found->visibleFolder != it->second->domain().visibleFolder) {
        gone.push_back(std::move(it->second));
        it = mounts_.erase(it);
      } else if (!Volumes::system().fuseMountedAt(found->visibleFolder)) {
        // Unmounted by something else (fusermount3 -u, umount): the person
        // still wants it shown, so it is mounted again, now.
        logLine(found->displayName + " was unmounted from " + found->visibleFolder.string() +
                " by something else; mounting it again");
        gone.push_back(std::move(it->second));
        it = mounts_.erase(it);
      } else {
        it->second->update(*found);
        ++it;
      }
    }
    // Forgetting the trouble of a removed or disabled domain lets it start without an old pause or
    // failure count when it is enabled again.
    for (auto it = trouble_.begin(); it != trouble_.end();) {
      const bool known = std::any_of(domains.begin(), domains.end(), [&](const auto& d) {
        return d.identifier == it->first && d.userEnabled;
      });
      it = known ? std::next(it) : trouble_.erase(it);
    }
    for (const auto& d : domains) {
      if (!d.userEnabled || mounts_.count(d.identifier)) continue;
      const auto trouble = trouble_.find(d.identifier);
      // Only a pass with `waited` set respects the pause after a failure; otherwise a failed
      // domain is tried again immediately.
      if (waited && trouble != trouble_.end() && now < trouble->second.retryAt) continue;
      wanted.push_back(d);
    }
  }
  // Must come before the mounting below, since a domain being mounted again may use the same
  // folder.
  gone.clear();  // unmounted outside the lock
  for (const auto& d : wanted) {
    auto mount = std::make_shared<FuseDomainMount>(d, options_.makeExtension, options_.mount);
    // Without this, an error left by an earlier domain on this thread could be given as the reason
    // for this one.
    fuseSaid.clear();
    try {
      mount->mount(stopping_.get_token());
    } catch (const std::exception& error) {
      mountFailed(d, fuseSaid.empty() ? error.what() : fuseSaid);
      continue;
    }
    // Entered in the map only once mounted, so `status` never reports a domain as shown while its
    // mount is still being tried.
    std::lock_guard lock(mutex_);
    trouble_.erase(d.identifier);
    mounts_[d.identifier] = std::move(mount);
  }
}

void MountHost::mountFailed(const RegisteredDomain& domain, const std::string& reason) {
  std::string sentence = "Could not show the trov in the file manager: " + reason;
  if (!sentence.ends_with('.')) sentence += '.';
  logLine("Could not show " + domain.displayName + " at " + domain.visibleFolder.string() + ": " +
          reason);
  std::lock_guard lock(mutex_);
  Trouble& trouble = trouble_[domain.identifier];
  // Counted before the pause is asked for, so the pause is chosen by a number that includes this
  // failure.
  ++trouble.failures;
  trouble.retryAt = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        Seconds(RetryPolicy{}.pause(trouble.failures)));
  trouble.sentence = std::move(sentence);
}

// Takes `mutex_` itself, so call it without holding that lock. Nothing is returned both for a
// mounted domain and for one that has not been tried yet.
std::optional<std::string> MountHost::problem(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  if (mounts_.count(identifier)) return std::nullopt;
  const auto found = trouble_.find(identifier);
  if (found == trouble_.end()) return std::nullopt;
  return found->second.sentence;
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
    // A mount that fails here does not fail the request: `mountFailed` records it, and `status`
    // gives the sentence.
    reconcile();
    return {{"ok", true}};
  }
  if (op == "status") {
    const auto why = problem(domain);
    bool shown = false;
    {
      std::lock_guard lock(mutex_);
      shown = mounts_.count(domain) > 0;
    }
    return {{"ok", true}, {"shown", shown}, {"problem", why ? Json(*why) : Json(nullptr)}};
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
    // The pointers are copied so that the mounts are asked without `mutex_`; each copy also keeps
    // its mount alive if a reconcile drops it meanwhile.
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
  // Every request from here on needs a mounted domain, so an unknown `op` is named as such only
  // when its domain is shown.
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
  // Let go before the registry is asked to remove the domain. Should that removal fail and leave
  // the domain registered and enabled, a later `reconcile` mounts it again.
  mount.reset();  // unmounted, its uploads ended
  try {
    const auto unsent = registry_.remove(identifier);
    // `unsent` is the path the registry returned, or null when it returned none.
    return {{"ok", true}, {"unsent", unsent ? Json(unsent->string()) : Json(nullptr)}};
  } catch (const ProviderError& error) {
    // Caught ahead of the general case, which would answer without the domain and code.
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
      // The first path that a mount recognises settles which domain the action is for; paths
      // belonging to other mounts add no identifier.
      if (mount && m != mount) continue;
      if (const auto id = m->identifierAt(path)) {
        mount = m;
        ids.push_back(*id);
        break;
      }
    }
  }
  if (!mount || ids.empty()) return failed("None of these are in the trov.");
  // A short name gets the prefix, so "share" becomes "example.trov.action.share"; a name with a
  // dot in it is taken as complete.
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
    // The answer that follows says only that the window was asked for, not how the action ended.
    options_.startUI(arguments);
    return {{"ok", true}};
  }
  return failed("Unknown action \"" + action + "\".");
}

}  // namespace trov
