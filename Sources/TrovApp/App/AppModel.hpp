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

namespace WorkingSet {
struct Reconciled;
}

// The result of the last connection check.
struct ServerCheck {
  Date at{};                             // when the answer or the failure arrived
  std::int64_t ms = 0;                   // from the start of the request, cut to whole milliseconds
  std::optional<WhoAmI> who{};           // the answer; none after a failure
  std::optional<std::string> problem{};  // the failure in plain words; none after an answer
  bool operator==(const ServerCheck&) const = default;
};

// A Boolean that a view shows and may change, each change going through the
// model.
struct BoolBinding {
  std::function<bool()> get;
  std::function<void(bool)> set;
};

// The application's one state object: owns the transfer engine and its log,
// the service client, the Finder mount, the updater, the node router and
// browser, the permissions checklist and the diagnostics sender, and keeps
// every state the windows show.
//
// Threads: made, used and destroyed on the main queue. Operations that wait
// (a service call, the Finder mount) return at once and finish later on the
// main queue, calling their `done` when given; blocking calls run on the
// model's workers. Tasks and timers hold the model through ref() and do
// nothing once it is gone. The device token in the token box is the one
// value read off the main queue.
//
// The operations are defined one concern a file: AppModel.cpp (start-up and
// the fields' own setters), AppModelSettings.cpp, AppModelServer.cpp,
// AppModelFinder.cpp, AppModelLog.cpp, and AppModelEvents, -Quit, -SignIn,
// -SignOut, -Sync, -Drops, -Tags, -Disks, -Support, -Cache, -Reconcile and
// -Ingest.cpp.
class AppModel {
 public:
  using Done = std::function<void()>;

  // The device token the service client sends, behind its own lock: the
  // client reads it for every request, on any thread.
  class TokenBox {
   public:
    std::optional<std::string> token() const;
    void set(std::optional<std::string> token);

   private:
    mutable std::mutex lock_;
    std::optional<std::string> value_;
  };

  // The browser sign-in.
  struct SignInState {
    enum class Kind { idle, waiting, failed, refused, expired };
    Kind kind = Kind::idle;
    std::string message{};  // failed: the sentence shown

    static SignInState idle() { return {}; }
    static SignInState waiting() { return {Kind::waiting}; }
    static SignInState failed(std::string message) { return {Kind::failed, std::move(message)}; }
    static SignInState refused() { return {Kind::refused}; }
    static SignInState expired() { return {Kind::expired}; }
    bool operator==(const SignInState&) const = default;
  };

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
  // a refusal goes to confirmSignOut. One check at a time.
  void checkServer(Done done = {});
  // The one plain sentence for any error.
  static std::string plainly(const std::exception& error);
  static std::string plainly(const std::exception_ptr& error);

  // ---- log -------------------------------------------------------------------------
  void openLog();
  void revealLog();

  // ---- engine events, activity, notifications ------------------------------------
  void handle(const TransferEngine::Event& event);
  void noteActivity(const std::string& text, const std::string& kind);
  void refreshActivity();
  // `idPrefix` ends in "-"; a fresh UUID follows it.
  void notify(const std::string& title, const std::string& body, const std::string& idPrefix,
              const std::map<std::string, std::string>& userInfo, bool sound);
  void offerToSendStoppedChanges(bool quietly);

  // ---- quit and restart ------------------------------------------------------------
  void quit();
  bool askIfNeeded(QuitPolicy::QuitReason reason);
  bool shouldTerminate(bool systemAsked);
  void prepareToQuit();
  void restartIntoInstalled(const std::string& reason);
  void checkInstalledUnderneath();
  // An item is moving and the engine runs (no pause, no hold).
  bool transferActive() const;

  // ---- sign-in and sign-out --------------------------------------------------------
  void connect(const std::string& code, Done done = {});
  void signInWithBrowser();
  void cancelSignIn();
  void adoptTheFinderSignInIfNeeded(Done done = {});
  // One refusal often arrives several times at once (every upload in flight
  // gets it, and a check may meet it too): while one is being asked about,
  // the others wait for that answer, so one refusal is asked about once and
  // signs out at most once. Signed out already, a refusal is old news.
  void confirmSignOut(const RefusedToken& refused, const std::string& from, Done done = {});
  void signedOut(const std::optional<std::string>& message, bool revoked);
  void disconnect();
  void sendAgainIfTheTrovHadStoppedUs();

  // ---- Finder hand-over and switches ------------------------------------------------
  // The one way the Finder mount is changed; returns once the work started.
  void syncFinder(SyncReason reason);
  std::optional<SharedConnection> sharedConnection() const;
  BoolBinding finderSwitch();
  BoolBinding autoUpdateSwitch();
  BoolBinding folderBinding(const std::string& folder, const std::vector<std::string>& among);

  // ---- Finder sync summary -----------------------------------------------------------
  void refreshSync();
  std::optional<double> finderSecondsLeft() const;
  void tryAgain(const std::vector<SyncOp>& operations);
  void startSyncWatch();

  // ---- drop path, tags and share links -----------------------------------------------
  void offerDrop(const std::vector<std::filesystem::path>& urls, const DropSource& source,
                 const std::optional<std::string>& suggestedTitle, bool settling, bool wantsShare);
  void confirmDrop(const Uuid& id, const std::string& destination, const std::string& title,
                   const std::vector<std::string>& tags, bool alwaysStartHere, bool makeShareLink);
  void cancelDrop(const std::optional<Uuid>& id, bool dontOfferThisDiskAgain);
  void chooseFiles();
  // Answers the service's folders under the path (the empty path: the top),
  // or the error, unchanged.
  void fetchFolders(
      const std::string& path,
      std::function<void(std::vector<TrovFolder> folders, std::exception_ptr error)> done);
  // Answers the folder's path, or the error.
  void createFolder(
      const std::string& path,
      std::function<void(std::optional<std::string> path, std::exception_ptr error)> done);
  void loadTags(Done done = {});

  // ---- plugged disks -------------------------------------------------------------------
  void offerDisk(const std::filesystem::path& url, const std::string& name);
  static std::optional<std::string> volumeUUID(const std::filesystem::path& url);

  // ---- support details and local cache ---------------------------------------------------
  void copySupportDetails();
  std::vector<LocalCache::Place> cachePlaces() const;
  void measureCache();
  void freeUpSpace();

  // ---- reconciling what the Finder holds -------------------------------------------------
  void reconcileWhatTheFinderHolds(bool askedByPerson, Done done = {});
  void dropProblemsTheTrovHasLetGo(Done done = {});

  // ---- drive ingest ------------------------------------------------------------------------
  // Asks for a drive with the folder chooser and offers it.
  void chooseDriveToIngest();
  // Publishes a new draft for the volume and opens Settings.
  void offerIngest(const std::filesystem::path& volume);
  // The engine has a job with an item neither finished nor failed.
  bool ingestBusy() const;
  // Begins the ingest with the service and hands the picks to the engine;
  // `done` gets IngestError (busy), the service's error, or null once the
  // files are added. The caller clears `pendingIngest`.
  void startIngest(const IngestDraft& draft, const std::vector<std::filesystem::path>& picks,
                   const std::vector<std::string>& leftOut, const std::string& destination,
                   std::int64_t files, std::int64_t bytes, bool emailMe, bool keepAwake,
                   std::function<void(std::exception_ptr error)> done);
  void stayAwake(const std::string& drive);
  void letGoOfAwake();
  bool awake() const { return awakeHold_ != nullptr; }
  // From the engine's jobFinished: `failed` counts conflicts too.
  void ingestFinished(std::int64_t verified, std::int64_t failed);
  // Tells the service the ingest is over, once per ingest.
  void reportIngest(Done done = {});
  // "Finish without them": reports, then shows the outcome as finished with
  // its left-out count kept.
  void finishIngestWithoutThem();
  // "Try again": closes the result sheet and sends the failed files again.
  // Files in conflict wait for the person's decision on the panel.
  void tryIngestAgain();
  // The person's decision on a file in conflict: send it over the trov's
  // copy, or leave the trov's copy.
  void decide(const Uuid& item, bool replace);
  void closeIngest();
  void resumeIngestIfNeeded();
  // Unmounts and powers off the drive; errors are ignored.
  void ejectDrive(const std::filesystem::path& volume);

 private:
  // Start-up, in the order it runs.
  AppSettings startupSettings(const StartupOptions& options, ServerSource& source) const;
  void makeParts(const AppSettings& settings);
  void applyStartupOptions(const StartupOptions& options);
  void wireNodes();
  void armTimers();

  void settingsChanged(const AppSettings& old);
  std::shared_ptr<TrovAPI> makeServiceClient(const std::string& baseURL) const;
  void serverChecked(MonoTime start, const std::optional<WhoAmI>& who, std::exception_ptr error,
                     Done done);

  // Sign-in, drops and tags.
  void connected(const DeviceClaim& claim);
  void finishSignIn(const SignInPoller::State& state);
  void adoptSignIn(const std::string& token, const WhoAmI& who, Done done);
  // Quitting: asks the shell to end, and ends the process 5 s later if it
  // has not, with the line for the log.
  void askToTerminate(const std::string& watchdogLine);
  void present(const PendingDrop& drop);
  void count(const PendingDrop& drop);
  void rememberVolume(const PendingDrop& drop, VolumeRules::Answer answer);
  void nextDrop();
  void dropAdded(const PendingDrop& drop, const std::set<Uuid>& entriesBefore);
  void applyPendingTags();
  void makePendingShare();
  void checkFinderForChanges(Done done = {});
  // Reconciling: one held item at a time, then the verdict's log lines.
  struct HeldCheck;
  void askAboutNextHeld(const std::shared_ptr<HeldCheck>& check);
  // An unreported ingest whose last file was settled without a run (a
  // conflict skipped, nothing to retry) ends here: the engine, having sent
  // nothing, says nothing.
  void settleIngest();
  void reportHeldCheck(const WorkingSet::Reconciled& verdict);
  // The refusal being asked about is answered: tells everyone who waited.
  void signOutConfirmed();

  // The first member, so that it goes last: closures check it before
  // touching the model.
  std::shared_ptr<AppModel* const> self_;
  AppEnv env_;
  TaskGroup workers_;

  Published<AppSettings> settings_;
  Published<bool> isConnected_{false};

  // Fields in the order the system lists them; published ones are above.
  std::optional<std::stop_source> signInTask_;
  std::unique_ptr<SleepInhibitor::Hold> awakeHold_;
  // The ingest the hold was taken for: let go when the job goes.
  std::optional<std::int64_t> awakeFor_;
  Subscription awakeWatch_;
  std::vector<PendingDrop> dropQueue_;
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
  Timer folderDebounce_;
  std::optional<std::pair<Date, std::map<std::string, std::int64_t>>> lastSample_;
  Timer syncTimer_;
  bool quitConfirmed_ = false;
  bool terminating_ = false;
  bool prepared_ = false;
  bool quitWasSystem_ = false;
  Timer changeTimer_;
  Timer retryTimer_;
  std::optional<std::string> refusedSharedToken_;
  // While a refusal is being asked about: who waits for the answer.
  std::optional<std::vector<Done>> signOutWaiters_;
  std::vector<std::string> pendingTags_;
  bool pendingShare_ = false;
  // The drop those two belong to, and its entries in the job once the
  // engine has added them: the tags and the link cover only those.
  std::optional<Uuid> wishDrop_;
  std::optional<std::set<Uuid>> wishEntries_;

  // Delayed tasks and observers armed at start-up, kept for the model's life.
  std::vector<Timer> delayed_;
  std::vector<Subscription> observers_;
};

}  // namespace trov
