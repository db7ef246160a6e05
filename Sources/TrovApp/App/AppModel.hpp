#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Platform/SleepInhibitor.hpp"
#include "Platform/TaskGroup.hpp"
#include "Platform/Uuid.hpp"
#include "TrovApp/App/AppEnv.hpp"
#include "TrovApp/App/AppModelRef.hpp"
#include "TrovApp/App/AppSettings.hpp"
#include "TrovApp/App/Diagnostics.hpp"
#include "TrovApp/App/DriveIngest.hpp"
#include "TrovApp/App/DropQueue.hpp"
#include "TrovApp/App/FinderHandOver.hpp"
#include "TrovApp/App/Housekeeping.hpp"
#include "TrovApp/App/Session.hpp"
#include "TrovApp/App/StartupOptions.hpp"
#include "TrovApp/Drives/Ingest.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"
#include "TrovCore/Model/Keychain.hpp"
#include "TrovCore/Model/LocalCache.hpp"
#include "TrovCore/Model/PendingDrop.hpp"
#include "TrovCore/Model/QueueStore.hpp"
#include "TrovCore/Model/QuitPolicy.hpp"
#include "TrovCore/Model/RefusedToken.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Model/SignInPoller.hpp"
#include "TrovCore/Model/SyncOp.hpp"
#include "TrovCore/Model/SyncReason.hpp"
#include "TrovCore/Model/SyncSummary.hpp"
#include "TrovCore/Model/VolumeRules.hpp"
#include "TrovCore/Nodes/LANNode.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/DeviceClaim.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Service/WhoAmI.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

// The result of the last connection check.
struct ServerCheck {
  Date at{};                             // when the answer or the failure arrived
  std::int64_t ms = 0;                   // from the start of the request, cut to whole milliseconds
  std::optional<WhoAmI> who{};           // the answer; none after a failure
  std::optional<std::string> problem{};  // the failure in plain words; none after an answer
  // False when nothing was sent: without a device token the trov is not
  // asked, so its problem says nothing of whether the trov answers.
  bool asked = true;
  bool operator==(const ServerCheck&) const = default;
};

// The application's one state object: owns the transfer engine and its log,
// the service client, the Finder mount, the updater, the node router and
// browser, the permissions checklist and the diagnostics sender, holds the
// owner of each concern (the drop queue, sign-in and sign-out, drive
// ingest, the Finder hand-over and sync summary, housekeeping), and keeps
// every state the windows show. The owners reach the rest through the ports
// it gives them when it makes them (makeOwners), never through the model.
//
// Threads: made, used and destroyed on the main queue. Operations that wait
// (a service call, the Finder mount) return at once and finish later on the
// main queue, calling their `done` when given; blocking calls run on the
// model's workers. Tasks and timers hold the model (or an owner) weakly and
// do nothing once it is gone. The device token in the token box is the one
// value read off the main queue.
//
// What is left here is defined one concern a file: AppModel.cpp (start-up,
// the owners' ports and the fields' own setters), AppModelSettings.cpp,
// AppModelServer.cpp, AppModelLog.cpp, AppModelEvents.cpp and
// AppModelQuit.cpp.
class AppModel {
 public:
  using Done = std::function<void()>;

  using TokenBox = trov::TokenBox;
  using SignInState = trov::SignInState;

  // Builds the whole application and starts the engine; must not wait.
  explicit AppModel(AppEnv env);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  AppModelRef ref() const { return AppModelRef(self_); }
  const AppEnv& env() const { return env_; }

  // ---- published state ----------------------------------------------------
  // Views read and observe these; the model and the views they name set them.
  Published<ServerSource> serverSource{ServerSource::builtIn};
  Published<std::optional<ServerCheck>> serverCheck;
  Published<bool> checkingServer{false};
  Published<bool> showConnect{false};  // the sign-in sheet is wanted
  Published<std::optional<std::string>> connectError;
  Published<bool> connecting{false};
  Published<SignInState> signIn;
  Published<std::optional<IngestDraft>> pendingIngest;
  Published<std::optional<IngestOutcome>> ingestOutcome;
  Published<std::optional<PendingDrop>> pendingDrop;
  Published<std::optional<std::vector<std::string>>> availableTags;
  Published<bool> showSetup{false};
  Published<bool> restartWaiting{false};
  Published<std::vector<LANNode>> lanNodes;
  Published<std::vector<ActivityEntry>> activity;
  Published<SyncSummary> sync{SyncSummary({})};
  Published<double> finderRate{0.0};  // bytes per second, smoothed
  Published<std::optional<bool>> sharesSupported;
  Published<LocalCache::Report> cacheReport;
  Published<std::optional<std::string>> lastFreed;

  // An assignment that changes the settings stores them, applies what
  // changed and tells the observers, once; an unchanged value does nothing.
  const AppSettings& settings() const { return settings_.get(); }
  void setSettings(AppSettings value);
  void changeSettings(const std::function<void(AppSettings&)>& change);
  [[nodiscard]] Subscription observeSettings(std::function<void(const AppSettings&)> observer);

  // This computer holds a device token. Setting it also asks for the
  // sign-in sheet when false (hides it when true), unless terminating.
  bool isConnected() const { return isConnected_.get(); }
  void setConnected(bool connected);
  [[nodiscard]] Subscription observeConnected(std::function<void(const bool&)> observer);

  // ---- the parts it owns -------------------------------------------------------
  DropQueue& drops() { return *drops_; }
  Session& session() { return *session_; }
  DriveIngest& ingest() { return *ingest_; }
  FinderHandOver& handOver() { return *handOver_; }
  Housekeeping& housekeeping() { return *housekeeping_; }
  TransferEngine& engine() { return *engine_; }
  TransferLog& log() { return *log_; }
  FinderMount& finder() { return *finder_; }
  UpdaterPort& updater() { return *updater_; }
  Permissions& permissions() { return *permissions_; }
  Diagnostics& diagnostics() { return *diagnostics_; }
  const std::shared_ptr<TrovAPI>& api() const { return api_; }
  const std::shared_ptr<LANRouter>& lan() const { return lan_; }
  const std::shared_ptr<TokenBox>& tokenBox() const { return tokenBox_; }
  const Keychain::TokenRead& tokenRead() const { return tokenRead_; }
  const std::optional<std::string>& envToken() const { return envToken_; }
  bool terminating() const { return terminating_; }
  Date launchedAt() const { return launchedAt_; }

  // ---- start-up ------------------------------------------------------------------
  // The token at start: the environment's, else the keychain's, else, only
  // when the keychain cannot be read, the shared connection's.
  static std::optional<std::string> startupToken(
      const std::optional<std::string>& envToken, const Keychain::TokenRead& read,
      const std::function<std::optional<SharedConnection>()>& sharedConnection);

  // ---- connection check and wording --------------------------------------------
  // Asks the service who this computer is, times it and publishes the answer;
  // a refusal goes to confirmSignOut. One check at a time. A check that
  // fails otherwise is tried again on the engine's back-off, and at once on
  // a wake or when the network comes back, until one succeeds.
  void checkServer(Done done = {});
  // The one plain sentence for any error.
  static std::string plainly(const std::exception& error);
  static std::string plainly(const std::exception_ptr& error);

  // ---- log -------------------------------------------------------------------------
  void openLog();
  void revealLog();

  // ---- engine events, activity, notifications ------------------------------------
  void handle(const TransferEngine::Event& event);
  void noteActivity(const std::string& text, const std::string& kind,
                    std::optional<std::string> place = std::nullopt);
  void refreshActivity();
  // `idPrefix` ends in "-"; a fresh UUID follows it.
  void notify(const std::string& title, const std::string& body, const std::string& idPrefix,
              const std::map<std::string, std::string>& userInfo, bool sound);

  // ---- quit and restart ------------------------------------------------------------
  void quit();
  bool askIfNeeded(QuitPolicy::QuitReason reason);
  bool shouldTerminate(bool systemAsked);
  void prepareToQuit();
  void restartIntoInstalled(const std::string& reason);
  void checkInstalledUnderneath();
  // An item is moving and the engine runs (no pause, no hold).
  bool transferActive() const;

  // ---- settings switches ------------------------------------------------------------
  BoolBinding autoUpdateSwitch();

 private:
  // Start-up, in the order it runs.
  AppSettings startupSettings(const StartupOptions& options, ServerSource& source) const;
  void makeParts(const AppSettings& settings);
  void makeOwners();
  void applyStartupOptions(const StartupOptions& options);
  void wireNodes();
  void armTimers();

  void settingsChanged(const AppSettings& old);
  std::shared_ptr<TrovAPI> makeServiceClient(const std::string& baseURL) const;
  void serverChecked(MonoTime start, const std::optional<WhoAmI>& who, std::exception_ptr error,
                     Done done);
  // After a failed check: the next one, on the engine's back-off.
  void checkAgainLater();
  // A wake or the network's return: a failed check is tried again now.
  void checkAgainIfItFailed();
  void watchForTheNetwork();

  // Quitting: asks the shell to end, and ends the process 5 s later if it
  // has not, with the line for the log.
  void askToTerminate(const std::string& watchdogLine);

  // The first member, so that it goes last: closures check it before
  // touching the model.
  std::shared_ptr<AppModel* const> self_;
  AppEnv env_;
  TaskGroup workers_;

  Published<AppSettings> settings_;
  Published<bool> isConnected_{false};

  // Fields in the order the system lists them; published ones are above.
  std::unique_ptr<Permissions> permissions_;
  std::unique_ptr<Diagnostics> diagnostics_;
  std::optional<Date> newerSeenAt_;
  Date launchedAt_{};
  Timer underneathTimer_;
  // Shared with the quit watchdog, which outlives the model.
  std::shared_ptr<TransferLog> log_;
  std::unique_ptr<QueueStore> queueStore_;
  std::unique_ptr<FinderMount> finder_;
  std::unique_ptr<UpdaterPort> updater_;
  std::shared_ptr<LANRouter> lan_;
  std::unique_ptr<NodeBrowserPort> nodes_;
  std::shared_ptr<TrovAPI> api_;
  std::unique_ptr<TransferEngine> engine_;
  std::optional<std::string> envToken_;
  std::shared_ptr<TokenBox> tokenBox_ = std::make_shared<TokenBox>();
  Keychain::TokenRead tokenRead_ = Keychain::TokenRead::missing();
  bool quitConfirmed_ = false;
  bool terminating_ = false;
  bool prepared_ = false;
  bool quitWasSystem_ = false;
  Timer changeTimer_;
  Timer retryTimer_;
  // Failed connection checks in a row, and the next one's timer.
  std::int64_t checkFailures_ = 0;
  Timer checkAgain_;

  // The owners, made once the parts above are; they go first.
  std::unique_ptr<DropQueue> drops_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<DriveIngest> ingest_;
  std::unique_ptr<FinderHandOver> handOver_;
  std::unique_ptr<Housekeeping> housekeeping_;

  // What waits for the first offer of the set-up (the drops handed over at
  // start on a first run).
  std::vector<std::function<void()>> afterSetupOffer_;
  // Delayed tasks and observers armed at start-up, kept for the model's life.
  std::vector<Timer> delayed_;
  std::vector<Subscription> observers_;
};

}  // namespace trov
