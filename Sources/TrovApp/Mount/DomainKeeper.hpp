#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FileProvider/DomainManager.hpp"
#include "Platform/Files.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/VolumeEvents.hpp"
#include "Platform/Workspace.hpp"
#include "TrovApp/Mount/FinderMount.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

// The Finder mount over the domain manager.
//
// Threads: the operations are called on the main queue and return at once.
// Their work (the domain manager's and the service's blocking calls) runs
// one operation at a time, in the order asked, on the mount's own worker;
// the published fields change and every `done` is called on the main queue.
// `current_` and `reason_` belong to the worker; `disconnectedReason`
// follows `reason_` on the main queue.
class DomainKeeper final : public FinderMount {
 public:
  struct Options {
    MainQueue& queue;
    TransferLog& log;
    std::shared_ptr<DomainManager> domains;
    Workspace& workspace;
    std::filesystem::path downloads;  // where unsent files are rescued to
    std::string bundleID;             // whose domains are ours
    // Whether the file manager shows something at the folder now (the host
    // has mounted it). Empty: the domain manager's word is taken for it.
    std::function<bool(const std::filesystem::path&)> shownAt{};
    // How long a bring waits for the host to show a domain it added, and
    // how long the host has to show it again after it went.
    std::chrono::milliseconds showWait{10'000};
    // The host's one sentence for why it does not show a domain; none when
    // it has none.
    std::function<std::optional<std::string>(const std::string& identifier)> whyNotShown{};
    // The mount table to follow (mountinfo): as a mount of ours comes and
    // goes, the state follows at once. None: the state is read when asked.
    std::optional<std::filesystem::path> mountTable{};
    // Starts the host again when a domain is enabled and no host runs; true
    // when it did. A host that ends leaves its mount in the table, answering
    // nothing, so the table alone cannot tell. Asked every `hostCheckEvery`
    // whatever the state shows (a host may end after its mount has gone),
    // except while there is no enabled domain of ours to show.
    std::function<bool()> keepHostRunning{};
    std::chrono::milliseconds hostCheckEvery{2'000};
  };

  explicit DomainKeeper(Options options);
  // TrovFinder's own log (what it writes on standard error), beside the transfer log.
  static std::filesystem::path hostLogBeside(const std::filesystem::path& transferLog) {
    return transferLog.parent_path() / "TrovFinder.log";
  }
  ~DomainKeeper() override;

  void apply(const MountPlan& plan, const std::optional<SharedConnection>& connection,
             std::shared_ptr<TrovAPI> api, std::function<void()> done) override;
  void makeReachable(std::function<void(bool)> done) override;
  void signalChanges(std::function<void()> done) override;
  void retryStopped(bool quietly, std::function<void()> done) override;
  void whereItSits(std::function<void(std::optional<std::filesystem::path>)> done) override;
  void measure(std::function<void()> done) override;
  void freeUp(std::function<void(LocalCache::Freed)> done) override;
  void reveal() override;
  void refresh(std::function<void()> done) override;
  void show(const std::string& trovPath) override;
  void openExtensionSettings() override;
  void materialised(std::function<void(std::vector<Materialised>)> done) override;

 private:
  using Job = std::function<void(std::stop_token)>;
  void enqueue(Job job);
  void run(std::stop_token stop);
  // Runs `effect` on the main queue while the mount lives.
  void onMain(std::function<void(DomainKeeper&)> effect);

  // Worker side; each blocks.
  std::vector<ProviderDomain> ours();
  std::optional<ProviderDomain> mounted();
  std::optional<std::filesystem::path> visiblePath(const ProviderDomain& domain);
  std::optional<ProviderDomain> registered(const std::string& identifier);
  bool reachable();
  void unreachable(const std::string& why);
  void remove(const ProviderDomain& domain, const std::string& why);
  void takeAway();
  void bring(const std::optional<SharedConnection>& connection, const std::shared_ptr<TrovAPI>& api,
             std::stop_token stop);
  // Reads the domain's state, waiting up to `wait` for the host to show an enabled domain.
  void readState(std::chrono::milliseconds wait, std::stop_token stop);
  // A domain the registry enables is `on` only where it really shows; else
  // the failure that says why. Waits up to `wait` for the host to show it.
  State shownState(const ProviderDomain& domain, std::chrono::milliseconds wait,
                   std::stop_token stop);
  // The mount table changed: the state follows what it shows of ours.
  void follow();
  // The host was gone and has been started again: the state says so until
  // the new host shows the domain, or its time to show it is over.
  void awaitShowing();
  void checkHost();
  // What the host says when it does not show the domain.
  std::string notShownBecause(const ProviderDomain& domain) const;
  std::vector<Materialised> listMaterialised(const ProviderDomain& domain);
  void measureNow();
  void setState(State state);
  void setReason(std::optional<std::string> reason);

  MainQueue& queue_;
  TransferLog& log_;
  std::shared_ptr<DomainManager> domains_;
  Workspace& workspace_;
  std::filesystem::path downloads_;
  std::string bundleID_;
  std::string prefix_;
  std::function<bool(const std::filesystem::path&)> shownAt_;
  std::chrono::milliseconds showWait_;
  std::function<std::optional<std::string>(const std::string&)> whyNotShown_;
  std::shared_ptr<DomainKeeper* const> self_;

  // Worker's own.
  std::optional<ProviderDomain> current_;
  std::optional<std::string> reason_;
  bool shown_ = false;           // the state last set is on
  bool awaiting_ = false;        // gone from the table; the host is to mount it again
  bool awaitingStart_ = false;   // ... and the host awaited is one this keeper started
  bool hostWanted_ = false;      // the state last set needs a host: on, working or failed
  std::uint64_t following_ = 0;  // which disappearance a late look belongs to
  int restarts_ = 0;             // host starts in a row, each found gone again
  int checksToSkip_ = 0;         // so that a host that keeps ending is started ever less often

  // The main queue's: the look after the host's time to show it again.
  Timer lookAgain_;
  Timer hostCheck_;
  std::function<bool()> keepHostRunning_;
  std::chrono::milliseconds hostCheckEvery_;
  std::atomic<bool> checking_ = false;  // a host check waits on the worker
  std::unique_ptr<MountWatch> mountWatch_;

  std::mutex lock_;  // guards jobs_
  std::condition_variable_any wake_;
  std::deque<Job> jobs_;
  std::jthread worker_;
};

}  // namespace trov
