#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Platform/TaskGroup.hpp"
#include "TrovApp/App/AppEnv.hpp"
#include "TrovApp/App/AppSettings.hpp"
#include "TrovApp/App/OwnerPorts.hpp"
#include "TrovApp/App/Session.hpp"
#include "TrovCore/Model/LocalCache.hpp"
#include "TrovCore/Model/SyncSummary.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

class FinderMount;

namespace WorkingSet {
struct Reconciled;
}

// Looking after this computer: what the local cache holds and freeing it,
// the support details for the clipboard, and checking what the file
// manager holds against the trov (a pass once per version, and letting go
// of problems the trov no longer has).
//
// Triggered by: Settings' storage section (measure, "Free Up Space"),
// "Copy Support Details", 12 s after start (stale problems, then the
// once-per-version check), the person asking for a check. Changes: the
// published cache report and freed sentence, the clipboard, the shared
// sync store (forgotten problems), the log.
class Housekeeping {
 public:
  struct Ports {
    MainQueue& queue;
    TaskGroup& workers;
    Sleeper& sleeper;
    Clipboard& clipboard;
    UserDefaults& defaults;
    const Folders& folders;
    const BundleFacts& bundle;
    const ProcessFacts& process;
    FinderMount& finder;
    TransferEngine& engine;
    TransferLog& log;
    const std::shared_ptr<TrovAPI>& api;  // the model's: replaced when the server changes
    const std::shared_ptr<TokenBox>& tokenBox;
    Published<SyncSummary>& sync;
    Published<ServerSource>& serverSource;
    Published<LocalCache::Report>& cacheReport;
    Published<std::optional<std::string>>& lastFreed;
    ReadSettings settings;
    std::function<bool()> isConnected;
    std::function<bool()> terminating;
    std::function<void()> refreshSync;
  };

  explicit Housekeeping(Ports ports);
  Housekeeping(const Housekeeping&) = delete;
  Housekeeping& operator=(const Housekeeping&) = delete;

  void copySupportDetails();
  std::vector<LocalCache::Place> cachePlaces() const;
  void measureCache();
  void freeUpSpace();
  void reconcileWhatTheFinderHolds(bool askedByPerson, Done done = {});
  void dropProblemsTheTrovHasLetGo(Done done = {});

 private:
  // Reconciling: one held item at a time, then the verdict's log lines.
  struct HeldCheck;
  void askAboutNextHeld(const std::shared_ptr<HeldCheck>& check);
  void reportHeldCheck(const WorkingSet::Reconciled& verdict);

  LiveSelf<Housekeeping> self_{this};
  Ports ports_;
};

}  // namespace trov
