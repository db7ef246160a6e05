// The menu-bar application: builds the one model on the Qt event loop and
// runs until it is told to quit (SIGINT or SIGTERM included). `Trov
// --version` says which Trov it is ("Trov 3.3") and ends.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "Platform/DesktopNotifier.hpp"
#include "Platform/Files.hpp"
#include "Platform/SecretStore.hpp"
#include "Platform/ServiceDiscovery.hpp"
#include "Platform/SessionEvents.hpp"
#include "Platform/Spawn.hpp"
#include "Platform/UserDefaults.hpp"
#include "Platform/Volumes.hpp"
#include "Platform/Workspace.hpp"
#include "QtClipboard.hpp"
#include "QtFileChooser.hpp"
#include "QtQuestion.hpp"
#include "Shell.hpp"
#include "TrovApp/App/AppDelegate.hpp"
#include "TrovApp/App/AppEntry.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/AppNodeBrowser.hpp"
#include "TrovApp/App/AppUpdater.hpp"
#include "TrovApp/App/AppVersion.hpp"
#include "TrovApp/App/Launch.hpp"
#include "TrovApp/App/NotificationAnswer.hpp"
#include "TrovApp/Drives/VolumeWatcher.hpp"
#include "TrovApp/Mount/DomainKeeper.hpp"
#include "TrovApp/Permissions/LinuxProbes.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
#include "TrovCore/Update/UpdateSwap.hpp"
#include "TrovDesign/DesignStyle.hpp"
#include "TrovDesign/QtMainQueue.hpp"
#include "TrovProvider/RegistryDomainManager.hpp"
#include "TrovUI/QtFolderChooser.hpp"

using namespace trov;

namespace {

// SIGINT, SIGTERM and SIGHUP (a session's end, a shut-down) become a byte in a pipe that the event
// loop watches, so the loop ends in its own time. (A handler, not a blocked mask: the programs Trov
// starts must get the signals' usual behaviour.)
int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto written = write(quitPipe[1], &byte, 1);
}

int watchQuitSignals() {
  if (pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action {};
  action.sa_handler = onQuitSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  return quitPipe[0];
}

std::filesystem::path executablePath(const char* argv0) {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path(argv0) : path;
}

// What the command line and the machine say, read before Qt takes its own
// options out of the argument list.
struct Options {
  ProcessFacts process;
  BundleFacts bundle;
  Folders folders;
  LaunchRequest launch;
  const char* argv0;
};

// None when Trov only says its version.
std::optional<Options> readOptions(int argc, char** argv) {
  ProcessFacts process = ProcessFacts::current(argc, argv);
  const BundleFacts bundle = BundleFacts::shipping(executablePath(argv[0]), TROV_VERSION);
  bundle.install();
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << AppVersion::display() << std::endl;
    return std::nullopt;
  }
  const Folders folders = Folders::fromEnvironment();
  const LaunchRequest launch =
      LaunchRequest::scan(process.arguments, std::filesystem::current_path());
  return Options{.process = std::move(process),
                 .bundle = bundle,
                 .folders = folders,
                 .launch = launch,
                 .argv0 = argv[0]};
}

// One copy per person: a second one hands the running copy its files (or
// brings it forward) and ends with the status this gives.
std::optional<int> standAside(const Options& options) {
  const auto socket = options.bundle.group ? AppSocket::path(*options.bundle.group) : std::nullopt;
  if (const auto status = standAsideIfAnotherCopyIsRunning(
          InstanceFacts::current(options.folders, socket), options.folders, [&] {
            return handOverToRunningCopy(options.launch, options.bundle.group,
                                         SystemClock::shared(), std::cerr);
          }))
    return status;
  if (options.launch.problem) std::cerr << *options.launch.problem << std::endl;
  return std::nullopt;
}

// Without a display Qt draws offscreen rather than refusing to start.
void chooseDisplay() {
  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

// The running application: the machine's services, the model built on the
// event loop, and the shell over it. Members end in the reverse of their
// order here, after `run` has taken the model and the shell down.
class Program {
 public:
  Program(QApplication& app, Options options, int quitSignals);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  int run();

 private:
  AppEnv environment();
  void followApplication(QApplication& app, int quitSignals);
  void startModel();
  void startShell();
  std::unique_ptr<FinderMount> makeFinderMount(TransferLog& log);

  Options options_;
  QtMainQueue queue_;
  JsonFileUserDefaults defaults_;
  FileSecretStore secrets_;
  XdgWorkspace workspace_;
  QtClipboard clipboard_;
  AppEvents events_;
  DesktopNotifier notifier_;
  QtFileChooser fileChooser_;
  WindowsModel windows_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<VolumeWatcher> volumeWatcher_;
  std::unique_ptr<MountWatch> mountWatch_;
  AppDelegate delegate_;
  std::unique_ptr<SessionEvents> session_;
  std::unique_ptr<AppSocketServer> handOvers_;
  std::unique_ptr<Shell> shell_;
  AppEnv env_;
  std::unique_ptr<QSocketNotifier> onSignal_;
  Subscription checkShown_;
};

Program::Program(QApplication& app, Options options, int quitSignals)
    : options_(std::move(options)),
      defaults_(JsonFileUserDefaults::defaultPath(options_.folders, AppIdentity::folderName())),
      secrets_(FileSecretStore::defaultFolder(options_.folders.dataHome)),
      notifier_(queue_, {.desktopEntry = "trov"}),
      delegate_({.windows = windows_,
                 .notifier = notifier_,
                 // exit, not quit: Qt's quit first asks every window to close and
                 // any may refuse; the model has already decided.
                 .endLoop = [] { QCoreApplication::exit(0); },
                 .wire =
                     [this](AppModel& m) {
                       volumeWatcher_ = std::make_unique<VolumeWatcher>(queue_, m.ref());
                       mountWatch_ = std::make_unique<MountWatch>(
                           queue_, [this](const MountChanges& changes) {
                             volumeWatcher_->changed(changes, Volumes::system());
                           });
                     }}),
      env_(environment()) {
  notifier_.onAnswer = [this](const NotificationAnswer& answer) {
    answerNotification(model_.get(), answer);
  };
  followApplication(app, quitSignals);
}

std::unique_ptr<FinderMount> Program::makeFinderMount(TransferLog& log) {
  // TrovFinder lies beside Trov; what it says goes to its own log beside ours.
  const auto hostLog = DomainKeeper::hostLogBeside(log.path());
  auto domains = std::make_shared<RegistryDomainManager>(RegistryDomainManager::Options{
      .registry = DomainRegistry::standard(),
      .startHost = [host = executablePath(options_.argv0).parent_path() / "TrovFinder", hostLog] {
        spawnReaped(host, {}, hostLog);
      }});
  return std::make_unique<DomainKeeper>(DomainKeeper::Options{
      .queue = queue_,
      .log = log,
      .domains = domains,
      .workspace = workspace_,
      .downloads = options_.folders.downloads,
      .bundleID = options_.bundle.identifier.value_or(std::string(AppIdentity::shippingBundleID)),
      .shownAt =
          [](const std::filesystem::path& folder) {
            return Volumes::system().fuseMountedAt(folder);
          },
      .whyNotShown =
          [domains](const std::string& identifier) { return domains->mountProblem(identifier); },
      .mountTable = "/proc/self/mountinfo",
      .keepHostRunning = [domains] { return domains->startIfStopped(); }});
}

AppEnv Program::environment() {
  AppEnv env{
      .queue = queue_,
      .sleeper = SystemClock::shared(),
      .defaults = defaults_,
      .secrets = secrets_,
      .folders = options_.folders,
      .process = options_.process,
      .bundle = options_.bundle,
      .makeClient = httpServiceClients(),
      .makeFinderMount = [this](TransferLog& log) { return makeFinderMount(log); },
      .makeUpdater =
          [this](TransferLog& log) {
            return std::make_unique<AppUpdater>(
                queue_, log, defaults_, options_.process.arguments,
                AppUpdater::Hooks{
                    .terminate =
                        [this] {
                          if (model_) model_->quit();
                        },
                    .openURL = [this](const std::string& url) { workspace_.open(url); }});
          },
      .makeNodeBrowser =
          [](std::shared_ptr<LANRouter> router) {
            return std::make_unique<AppNodeBrowser>(std::move(router), makeAvahiDiscovery());
          },
      .makePermissions =
          [this] {
            const AutostartEntry autostart{
                .file = options_.folders.configHome / "autostart" / "trov.desktop",
                .program = std::filesystem::read_symlink("/proc/self/exe")};
            return std::make_unique<SystemPermissions>(queue_,
                                                       linuxProbes(queue_, workspace_, autostart));
          },
      .notifier = notifier_,
      .clipboard = clipboard_,
      .workspace = workspace_,
      .windows = windows_,
      .events = events_,
      .fileChooser = &fileChooser_,
      .chooseFolder = qtFolderChooser(),
  };
  env.quitting.ask = askInFront;
  env.quitting.terminate = [this] { delegate_.terminationRequested(false); };
  env.quitting.idleSeconds = [this] {
    return session_ ? session_->idleSeconds() : std::optional<double>();
  };
  return env;
}

// The quit signals, the session's end and the application's own states
// reach the delegate and the model's events.
void Program::followApplication(QApplication& app, int quitSignals) {
  onSignal_ = std::make_unique<QSocketNotifier>(quitSignals, QSocketNotifier::Read);
  QObject::connect(onSignal_.get(), &QSocketNotifier::activated, [this, quitSignals] {
    char bytes[16];
    while (read(quitSignals, bytes, sizeof bytes) > 0) {
    }
    // The session's end, a shut-down or Ctrl-C: a quit from the system.
    delegate_.terminationRequested(true);
  });
  QObject::connect(&app, &QGuiApplication::commitDataRequest,
                   [this](QSessionManager&) { delegate_.terminationRequested(true); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit,
                   [this] { events_.fire(AppEvents::Kind::willTerminate); });
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, [this](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) events_.fire(AppEvents::Kind::didBecomeActive);
  });
}

void Program::startModel() {
  model_ = std::make_unique<AppModel>(env_);
  delegate_.setModel(model_.get());
  session_ = watchLogind(
      queue_,
      {.sleep = [this](bool asleep) { asleep ? delegate_.willSleep() : delegate_.didWake(); },
       .shutdown =
           [this](bool down) {
             if (down) delegate_.terminationRequested(true);
           }},
      [this](const std::string& line) { model_->log().write(line); });
  delegate_.didFinishLaunching();
  // Another start of Trov with nothing to hand over brings its panel forward.
  handOvers_ = listenForHandOvers(
      *model_, clipboard_,
      [this] {
        if (shell_)
          shell_->activate();
        else
          windows_.openPanel();
      },
      options_.launch);
}

void Program::startShell() {
  shell_ = std::make_unique<Shell>(*model_, windows_, shellContents());
  if (!shell_->hasTray()) {
    std::cerr << "Trov: nothing on this desktop hosts tray icons, so Trov's panel opens as a "
                 "window; starting Trov again brings it back."
              << std::endl;
    shell_->activate();
  }
  // No window shows the connection check yet; the console does.
  checkShown_ = model_->serverCheck.subscribe([](const std::optional<ServerCheck>& check) {
    if (!check) return;
    if (check->who)
      std::cerr << "Trov: connection check: signed in as " << check->who->email << " ("
                << check->who->client << "), answered in " << check->ms << " ms" << std::endl;
    else
      std::cerr << "Trov: connection check: " << check->problem.value_or("") << std::endl;
  });
}

int Program::run() {
  queue_.post([this] {
    startModel();
    startShell();
  });
  // Said once on the console: the checklist only shows "Off".
  std::jthread notificationsCheck([] {
    if (!notificationServiceAnswers())
      std::cerr << "Trov: no notification service answers on the session bus, so Trov's "
                   "notifications are not shown."
                << std::endl;
  });
  const int status = QApplication::exec();
  checkShown_.cancel();
  shell_.reset();
  handOvers_.reset();
  session_.reset();
  delegate_.setModel(nullptr);
  model_.reset();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The swap script's exchange of the installed bundle and its copy: before
  // anything else, as no part of the application may start for it.
  if (argc == 4 && std::string_view(argv[1]) == UpdateSwap::exchangeOption)
    return UpdateSwap::exchangeFolders(argv[2], argv[3], std::cerr);
  const int quitSignals = watchQuitSignals();
  auto options = readOptions(argc, argv);
  if (!options) return 0;
  if (const auto status = standAside(*options)) return *status;
  chooseDisplay();
  QApplication app(argc, argv);
  QApplication::setStyle(new DesignStyle);
  QApplication::setQuitOnLastWindowClosed(false);
  Program program(app, std::move(*options), quitSignals);
  return program.run();
}
