#pragma once

#include <sys/types.h>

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
// socket (see FinderControl).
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

  // Mounts and unmounts after the registry until `stop`.
  void run(std::stop_token stop);
  // Brings the mounts in line with the registry once.
  void reconcile();
  // One control request; its answer.
  Json handle(const Json& request);

 private:
  Json answer(const Json& request);
  Json remove(const std::string& identifier);
  Json action(const std::string& action, const std::vector<std::string>& paths);
  void logLine(const std::string& line) const;

  Options options_;
  DomainRegistry registry_;
  std::mutex reconciling_;  // one reconcile at a time
  std::mutex mutex_;        // guards mounts_ and wake_
  std::condition_variable changed_;
  bool wake_ = false;
  std::map<std::string, std::shared_ptr<FuseDomainMount>> mounts_;
};

}  // namespace trov
