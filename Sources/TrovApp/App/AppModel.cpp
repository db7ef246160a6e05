/*
 * Builds the running application in dependency order and wires its parts together. The constructor
 * settles the settings and the token first, then makes the log, Finder mount, updater, service
 * client and engine, then the owners, whose ports refer to those parts. After that it starts the
 * engine, applies the command line and arms the timers. Settings changes made later go through
 * setSettings, which hands the old value to settingsChanged. Callbacks that may run after the
 * model has gone hold a ref and look the model up again on the main queue before touching it.
 */
#include "TrovApp/App/AppModel.hpp"

#include <chrono>

#include "Platform/UrlComponents.hpp"
#include "TrovCore/Model/AppIdentity.hpp"

namespace trov {

using namespace std::chrono_literals;

namespace {

// Makes a variable that is set but empty count as unset. With TROV_TOKEN="" the token therefore
// comes from the keychain, and with TROV_SERVER="" the stored address stays.
std::optional<std::string> nonEmpty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

// ---- the fields' own behaviour ----------------------------------------------

void AppModel::setSettings(AppSettings value) {
  // An unchanged value is neither stored nor told: refreshes that find the
  // same facts would otherwise rewrite the file and redraw every window.
  if (value == settings_.get()) return;
  // Copied before the set, because settings_ then holds the new value and settingsChanged needs
  // the old one to tell what differs.
  const AppSettings old = settings_.get();
  settings_.set(std::move(value));
  settingsChanged(old);
}

// The change is made on a copy and passed to setSettings as a whole, so a callback that alters
// three fields causes one store and one notice, and one that alters nothing causes none. The
// callback runs before this returns, so it may capture locals by reference.
void AppModel::changeSettings(const std::function<void(AppSettings&)>& change) {
  AppSettings value = settings_.get();
  change(value);
  setSettings(std::move(value));
}

Subscription AppModel::observeSettings(std::function<void(const AppSettings&)> observer) {
  return settings_.subscribe(std::move(observer));
}

void AppModel::setConnected(bool connected) {
  isConnected_.set(connected);
  // While the application is quitting the flag still changes, but the sign-in sheet is left as it
  // was.
  if (!terminating_) showConnect.set(!connected);
}

Subscription AppModel::observeConnected(std::function<void(const bool&)> observer) {
  return isConnected_.subscribe(std::move(observer));
}

// The token provider shares ownership of the box and reads it when called. A token set later is
// thus seen by clients already made, and a client that outlives the model still has a valid box to
// read.
std::shared_ptr<TrovAPI> AppModel::makeServiceClient(const std::string& baseURL) const {
  return env_.makeClient(
      baseURL, [box = tokenBox_] { return box->token(); }, lan_, "app");
}

// The shared connection comes in as a function so that it is read only in the unreadable case. An
// environment token wins without a look at the keychain result.
std::optional<std::string> AppModel::startupToken(
    const std::optional<std::string>& envToken, const Keychain::TokenRead& read,
    const std::function<std::optional<SharedConnection>()>& sharedConnection) {
  if (envToken) return envToken;
  switch (read.kind()) {
    case Keychain::TokenRead::Kind::found:
      return read.token();
    case Keychain::TokenRead::Kind::unreadable:
      if (auto shared = sharedConnection()) return shared->token;
      return std::nullopt;
    // A keychain that was read and holds no token means not signed in, so the shared connection is
    // not consulted even if one exists.
    case Keychain::TokenRead::Kind::missing:
      return std::nullopt;
  }
  // Each case above returns; this line answers for a kind that the switch does not name.
  return std::nullopt;
}

// ---- start-up -----------------------------------------------------------------

AppModel::AppModel(AppEnv env)
    : self_(std::make_shared<AppModel* const>(this)),
      env_(std::move(env)),
      launchedAt_(env_.clock().now()) {
  // Made before makeParts, since the service client built there is given this router, and the
  // owners and the node browser share the same one.
  lan_ = std::make_shared<LANRouter>();
  permissions_ = env_.makePermissions();
  diagnostics_ = std::make_unique<Diagnostics>(env_.queue, env_.defaults);

  const StartupOptions options =
      StartupOptions::scan(env_.process.arguments, env_.process.workingFolder);
  ServerSource source = ServerSource::builtIn;
  AppSettings settings = startupSettings(options, source);
  // Must be set before makeParts, which passes it to startupToken as the first choice.
  envToken_ = nonEmpty(env_.process.environmentValue("TROV_TOKEN"));
  serverSource.set(source);
  settings_.set(settings);  // the first value is neither stored nor applied

  // The order of these two calls matters: makeOwners dereferences the engine, log and Finder mount
  // that makeParts creates, as well as the permissions made above.
  makeParts(settings);
  makeOwners();

  log_->write("Trov started (server " + settings.serverURL + ")");
  engine_->start(true);
  // The returned subscription is kept in observers_, so that the observer lasts as long as the
  // model.
  observers_.push_back(env_.events.observe(AppEvents::Kind::willTerminate, [ref = ref()] {
    if (auto* model = ref.get()) model->prepareToQuit();
  }));

  // Runs before the launch sync, so that a Finder switch or folder list from the command line is
  // already in the settings when syncFinder is called.
  applyStartupOptions(options);
  handOver_->syncFinder(SyncReason::launch);
  updater_->start();
  if (isConnected()) {
    // Posted, not called, so the check begins from the main queue after the constructor has
    // returned.
    env_.queue.post([ref = ref()] {
      if (auto* model = ref.get()) model->checkServer();
    });
  }
  wireNodes();
  handOver_->startSyncWatch();
  ingest_->resumeIfNeeded();
  permissions_->setModel(ref());
  permissions_->openAtLoginIfNeverAsked();
  env_.queue.post([ref = ref()] {
    if (auto* model = ref.get()) model->session().adoptTheFinderSignInIfNeeded();
  });
  diagnostics_->setModel(ref());
  finder_->announce = [ref = ref()](const std::string& title, const std::string& body) {
    if (auto* model = ref.get()) model->notify(title, body, "unsent-", {}, true);
  };
  diagnostics_->start();
  armTimers();
}

// Both steps run before any member is destroyed. Resetting self_ first makes closures that are
// still queued find no model; the workers are then stopped while the parts their tasks use still
// exist.
AppModel::~AppModel() {
  self_.reset();
  workers_.stopAll();
}

// Picks the server in the order argument, environment, stored settings, built-in. When neither of
// the first two names one, source stays as the caller set it, even if the stored address is not
// the built-in one.
AppSettings AppModel::startupSettings(const StartupOptions& options, ServerSource& source) const {
  // The defaults are built even when stored settings exist, because value_or evaluates its
  // argument first; the host name is therefore asked for at each start. An empty hostName function
  // counts as no name.
  AppSettings settings = AppSettings::fromStored(env_.defaults.data(AppSettings::defaultsKey))
                             .value_or(AppSettings::defaults(
                                 env_.process.hostName ? env_.process.hostName() : std::nullopt));
  // Until finderChosen is true the Finder mount is switched on at each start, whatever the stored
  // finderOn says.
  if (settings.finderChosen != true) settings.finderOn = true;
  // This test covers the stored address alone. One from the argument or the environment is taken
  // as given below, and makeParts deals with it if it does not parse.
  if (!AppSettings::isServer(settings.serverURL))
    settings.serverURL = std::string(AppSettings::builtInServer);

  const auto environment = nonEmpty(env_.process.environmentValue("TROV_SERVER"));
  if (options.server) {
    settings.serverURL = *options.server;
    source = ServerSource::argument;
  } else if (environment) {
    settings.serverURL = *environment;
    source = ServerSource::environment;
  }
  return settings;
}

void AppModel::makeParts(const AppSettings& settings) {
  // The log comes first because the Finder mount, the updater and the engine are all handed a
  // reference to it.
  log_ = std::make_unique<TransferLog>(TransferLog::defaultPath(env_.folders),
                                       TransferLog::standardMaxBytes, env_.clock());
  finder_ = env_.makeFinderMount(*log_);
  updater_ = env_.makeUpdater(*log_);

  Keychain keychain(env_.secrets);
  // Migration goes before the read, so that what it brings over can be found at this same start.
  keychain.migrateFromLegacy();
  tokenRead_ = keychain.readToken();
  const auto token =
      startupToken(envToken_, tokenRead_, [] { return SharedStore::read(SharedStore::folder()); });
  tokenBox_->set(token);
  // Set directly and not through setConnected, which would ask for the sign-in sheet whenever
  // there is no token.
  isConnected_.set(token.has_value());
  // An unreadable keychain may still hold a token, so no sheet is shown for it. With no token from
  // any source, a missing entry gives true here and an unreadable one gives false.
  showConnect.set(!token && !tokenRead_.isUnreadable());

  // An address the settings keep but that is no URL still shows as given;
  // the client then talks to the built-in service.
  api_ = makeServiceClient(UrlComponents::parse(settings.serverURL)
                               ? settings.serverURL
                               : std::string(AppSettings::builtInServer));

  queueStore_ = std::make_unique<QueueStore>(QueueStore::defaultPath(env_.folders), env_.clock());
  TransferEngine::Runtime runtime{.queue = env_.queue,
                                  .sleeper = env_.sleeper,
                                  .makeNetworkMonitor = env_.makeNetworkMonitor,
                                  .volumeUUIDOf = env_.volumeUUIDOf,
                                  .calendar = env_.calendar};
  engine_ = std::make_unique<TransferEngine>(api_, *queueStore_, *log_, 4, std::move(runtime));
  // Office hours and the speed limit are set before the constructor starts the engine, so no
  // transfer begins without them.
  engine_->setOfficeHours(settings.officeHours);
  engine_->limiter().setBytesPerSecond(settings.startupLimitBytesPerSecond());
  engine_->onEvent = [ref = ref()](const TransferEngine::Event& event) {
    if (auto* model = ref.get()) model->handle(event);
  };
}

void AppModel::makeOwners() {
  // The owners' closures capture this directly, since the model owns the owners. They look up
  // session_ and handOver_ when called, not when made, which lets owners refer to one another in a
  // circle. No port may therefore be called until all the owners exist.
  const auto notify = [this](const std::string& title, const std::string& body,
                             const std::string& idPrefix,
                             const std::map<std::string, std::string>& userInfo,
                             bool sound) { this->notify(title, body, idPrefix, userInfo, sound); };
  // Returns a reference to the live value, so an owner sees the current settings at each call and
  // not a copy from start-up.
  const ReadSettings readSettings = [this]() -> const AppSettings& { return settings(); };
  const ChangeSettings change = [this](const std::function<void(AppSettings&)>& c) {
    changeSettings(c);
  };
  drops_ = std::make_unique<DropQueue>(DropQueue::Ports{
      .queue = env_.queue,
      .workers = workers_,
      .engine = *engine_,
      .log = *log_,
      .api = api_,
      .windows = env_.windows,
      .clipboard = env_.clipboard,
      .fileChooser = env_.fileChooser,
      .volumeUUIDOf = env_.volumeUUIDOf,
      .volumeCapacityOf = env_.volumeCapacityOf,
      .pending = pendingDrop,
      .availableTags = availableTags,
      .sharesSupported = sharesSupported,
      .isConnected = [this] { return isConnected(); },
      .settings = readSettings,
      .changeSettings = change,
      .confirmSignOut =
          [this](const RefusedToken& refused, const std::string& from, Done done) {
            // session_ is still null when this closure is made; it is filled in just below.
            session_->confirmSignOut(refused, from, std::move(done));
          },
      .noteActivity = [this](const std::string& text,
                             const std::string& kind) { noteActivity(text, kind); },
      .notify = notify});
  session_ = std::make_unique<Session>(
      Session::Ports{.queue = env_.queue,
                     .workers = workers_,
                     .sleeper = env_.sleeper,
                     .secrets = env_.secrets,
                     .workspace = env_.workspace,
                     .windows = env_.windows,
                     .makeClient = env_.makeClient,
                     .engine = *engine_,
                     .log = *log_,
                     .finder = *finder_,
                     .permissions = *permissions_,
                     .api = api_,
                     .lan = lan_,
                     .tokenBox = tokenBox_,
                     .tokenRead = tokenRead_,
                     .envToken = envToken_,
                     .showConnect = showConnect,
                     .connectError = connectError,
                     .connecting = connecting,
                     .signIn = signIn,
                     .availableTags = availableTags,
                     .activity = activity,
                     .settings = readSettings,
                     .changeSettings = change,
                     .isConnected = [this] { return isConnected(); },
                     .setConnected = [this](bool connected) { setConnected(connected); },
                     .syncFinder = [this](SyncReason reason) { handOver_->syncFinder(reason); },
                     .checkServer = [this](Done done) { checkServer(std::move(done)); },
                     .notify = notify});
  ingest_ = std::make_unique<DriveIngest>(
      DriveIngest::Ports{.queue = env_.queue,
                         .workers = workers_,
                         .engine = *engine_,
                         .log = *log_,
                         .api = api_,
                         .windows = env_.windows,
                         .notifier = env_.notifier,
                         .bundleIdentifier = env_.bundle.identifier,
                         .inhibitor = env_.inhibitor,
                         .chooseFolder = env_.chooseFolder,
                         .ejectDrive = env_.ejectDrive,
                         .volumeUUIDOf = env_.volumeUUIDOf,
                         .user = env_.process.environmentValue("USER"),
                         .pending = pendingIngest,
                         .outcome = ingestOutcome,
                         .settings = readSettings,
                         .changeSettings = change});
  // The hand-over and the session need each other: the session asks for a Finder sync here, and
  // this owner asks the session to adopt a sign-in. Both go through closures on the model.
  handOver_ = std::make_unique<FinderHandOver>(FinderHandOver::Ports{
      .queue = env_.queue,
      .secrets = env_.secrets,
      .finder = *finder_,
      .engine = *engine_,
      .api = api_,
      .tokenBox = tokenBox_,
      .tokenRead = tokenRead_,
      .envToken = envToken_,
      .sync = sync,
      .rate = finderRate,
      .settings = readSettings,
      .changeSettings = change,
      .isConnected = [this] { return isConnected(); },
      .terminating = [this] { return terminating_; },
      .checkServer = [this](Done done) { checkServer(std::move(done)); },
      .adoptSignIn =
          [this](Done done) { session_->adoptTheFinderSignInIfNeeded(std::move(done)); }});
  // Whether the application is connected or terminating is passed as a function, because both
  // change after the owners are made.
  housekeeping_ = std::make_unique<Housekeeping>(
      Housekeeping::Ports{.queue = env_.queue,
                          .workers = workers_,
                          .sleeper = env_.sleeper,
                          .clipboard = env_.clipboard,
                          .defaults = env_.defaults,
                          .folders = env_.folders,
                          .bundle = env_.bundle,
                          .process = env_.process,
                          .finder = *finder_,
                          .engine = *engine_,
                          .log = *log_,
                          .api = api_,
                          .tokenBox = tokenBox_,
                          .sync = sync,
                          .serverSource = serverSource,
                          .cacheReport = cacheReport,
                          .lastFreed = lastFreed,
                          .settings = readSettings,
                          .isConnected = [this] { return isConnected(); },
                          .terminating = [this] { return terminating_; },
                          .refreshSync = [this] { handOver_->refreshSync(); }});
}

void AppModel::applyStartupOptions(const StartupOptions& options) {
  const std::string clientName = settings().clientName;
  const auto& job = engine_->job.get();
  // A job that already has a client name keeps it. If the job is named "A" and the settings say
  // "B", it stays "A"; "B" is used when there is no job or its name is empty.
  if ((!job || job->clientName.empty()) && !clientName.empty()) {
    engine_->ensureJob("", "", clientName);
    engine_->setClientName(clientName);
  }
  if (options.to) engine_->setDestination(*options.to);
  // The folder list counts only together with the Finder option; without that option it is
  // ignored.
  if (options.finder) {
    changeSettings([](AppSettings& s) { s.finderOn = true; });
    if (options.finderFolders) {
      auto folders = StartupOptions::splitFolders(*options.finderFolders);
      changeSettings([&](AppSettings& s) { s.finderFolders = std::move(folders); });
    }
  }
  if (!options.adds.empty()) {
    std::vector<std::filesystem::path> urls(options.adds.begin(), options.adds.end());
    // The offer owns its copy of the paths and holds the model by ref, since it may run much
    // later: at the next turn of the queue, or after the set-up offer made in armTimers.
    auto offer = [ref = ref(), urls = std::move(urls)] {
      if (auto* model = ref.get()) model->drops().offer(urls, DropSource::menu(), std::nullopt);
    };
    // On a first run the set-up comes first: a drop sheet already on
    // screen would keep it waiting behind.
    if (isConnected() && settings().setupDone != true)
      afterSetupOffer_.push_back(std::move(offer));
    else
      env_.queue.post(std::move(offer));
  }
}

// Each callback that touches the model posts to the main queue first and looks the model up there,
// so the lookup and the use happen on the same thread. The closures capture the queue itself,
// which the model does not own.
void AppModel::wireNodes() {
  MainQueue& queue = env_.queue;
  lan_->setOnChange([ref = ref(), &queue](std::vector<LANNode> nodes) {
    queue.post([ref, nodes = std::move(nodes)] {
      if (auto* model = ref.get()) model->lanNodes.set(nodes);
    });
  });
  // Made after the router's change handler is set, so nodes the browser adds are published from
  // the first one.
  nodes_ = env_.makeNodeBrowser(lan_);
  // The browser may call from its own thread; the log takes its own lock.
  nodes_->log = [log = log_.get()](const std::string& line) { log->write(line); };
  nodes_->onAllowed = [ref = ref(), &queue](bool allowed) {
    queue.post([ref, allowed] {
      if (auto* model = ref.get()) model->permissions().setNetworkAllowed(allowed);
    });
  };
  nodes_->onCannotLook = [ref = ref(), &queue](const std::string&) {
    queue.post([ref] {
      if (auto* model = ref.get()) model->permissions().setNetworkCannotLook();
    });
  };
  // Started last, once its callbacks are in place, so that no early answer is lost.
  nodes_->start();
}

void AppModel::armTimers() {
  MainQueue& queue = env_.queue;
  // Wraps work so that it does nothing once the model is gone. The model is passed in as an
  // argument, so the work itself need not capture it.
  const auto whenAlive = [ref = ref()](std::function<void(AppModel&)> work) {
    return [ref, work = std::move(work)] {
      if (auto* model = ref.get()) work(*model);
    };
  };
  const auto checkForChanges = whenAlive([](AppModel& m) {
    if (!m.terminating_) m.handOver().checkForChanges();
  });

  underneathTimer_ = queue.scheduleRepeating(
      toDuration(120s), whenAlive([](AppModel& m) { m.checkInstalledUnderneath(); }));
  delayed_.push_back(queue.schedule(toDuration(6s), whenAlive([](AppModel& m) {
                                      // The refresh may finish after this timer's call has
                                      // returned, so the model is looked up again inside the
                                      // callback.
                                      m.permissions().refresh([ref = m.ref()] {
                                        auto* model = ref.get();
                                        if (!model) return;
                                        model->permissions().offerSetupIfNeeded();
                                        // The list is emptied before the offers run, so each runs
                                        // once, and an offer that adds another does not disturb
                                        // the loop.
                                        for (auto& held :
                                             std::exchange(model->afterSetupOffer_, {}))
                                          held();
                                      });
                                    })));
  observers_.push_back(
      env_.events.observe(AppEvents::Kind::didBecomeActive,
                          whenAlive([](AppModel& m) { m.permissions().refresh({}); })));
  changeTimer_ = queue.scheduleRepeating(toDuration(60s), checkForChanges);
  delayed_.push_back(queue.schedule(toDuration(12s), whenAlive([](AppModel& m) {
                                      m.handOver().offerToSendStoppedChanges(false);
                                      // Reconciling waits in the callback until the settled
                                      // problems have been dropped, so it does not work from a
                                      // list that still holds them.
                                      m.housekeeping().dropProblemsTheTrovHasLetGo([ref = m.ref()] {
                                        if (auto* model = ref.get())
                                          model->housekeeping().reconcileWhatTheFinderHolds(false);
                                      });
                                    })));
  retryTimer_ = queue.scheduleRepeating(toDuration(600s), whenAlive([](AppModel& m) {
                                          m.handOver().offerToSendStoppedChanges(true);
                                        }));
  // Two observers answer a wake. AppEvents keeps them in a map ordered by a rising id, so this
  // one, registered first, runs before the connection retry below.
  observers_.push_back(env_.events.observe(AppEvents::Kind::didWake, checkForChanges));
  observers_.push_back(env_.events.observe(
      AppEvents::Kind::didWake, whenAlive([](AppModel& m) { m.checkAgainIfItFailed(); })));
  watchForTheNetwork();
}

}  // namespace trov
