#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "FuseDomainMount.hpp"
#include "Platform/JsonFwd.hpp"
#include "Platform/Spawn.hpp"
#include "TrovProvider/DomainRegistry.hpp"

namespace trov {

// The host of every domain of one person: mounts each enabled domain of the
// registry, unmounts the removed and disabled ones, and answers the control
// socket (see FinderControl). A mount that something else unmounts is
// mounted again at once; a mount that fails is tried again on the engine's
// back-off (2 s, 4 s, … at most 60 s), and at once when the application
// asks (reload), and the sentence that says why stays for the application
// to show.
class MountHost {
 public:
  struct Options {
    std::filesystem::path registryState;
    std::filesystem::path visibleParent;
    FuseDomainMount::MakeExtension makeExtension;
    FuseDomainMount::Options mount;
    std::chrono::seconds registryEvery{2};  // the registry is read at least this often
    std::function<void(const std::string&)> log;
    // Starts TrovFinderUI for an action it carries out (share, job).
    std::function<void(const std::vector<std::string>& arguments)> startUI;
  };

  explicit MountHost(Options options);
  // Unmounts every domain.
  ~MountHost();
  MountHost(const MountHost&) = delete;
  MountHost& operator=(const MountHost&) = delete;

  // Mounts and unmounts after the registry, and after the mount table
  // (an unmount from outside), until `stop`.
  void run(std::stop_token stop);
  // Brings the mounts in line with the registry once. `waited`: a domain
  // whose mount failed is tried again only once its pause is over.
  void reconcile(bool waited = false);
  // One control request; its answer.
  Json handle(const Json& request);
  // Why a domain is not shown, in one sentence; none when it is, or when
  // mounting it has not failed.
  std::optional<std::string> problem(const std::string& identifier);

 private:
  // A domain whose last mount failed: how often in a row, when to try
  // again, and why.
  struct Trouble {
    std::int64_t failures = 0;
    std::chrono::steady_clock::time_point retryAt{};
    std::string sentence;
  };
  void mountFailed(const RegisteredDomain& domain, const std::string& reason);

  Json answer(const Json& request);
  Json remove(const std::string& identifier);
  Json action(const std::string& action, const std::vector<std::string>& paths);
  void logLine(const std::string& line) const;

  Options options_;
  DomainRegistry registry_;
  std::mutex reconciling_;  // one reconcile at a time
  // Requested when `run` is told to stop: a mount's start under way ends early.
  std::stop_source stopping_;
  std::mutex mutex_;  // guards mounts_, trouble_ and wake_
  std::condition_variable changed_;
  bool wake_ = false;
  std::map<std::string, std::shared_ptr<FuseDomainMount>> mounts_;
  std::map<std::string, Trouble> trouble_;
};

}  // namespace trov
