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
#include "TrovApp/Mount/DomainFinderMount.hpp"
#include "TrovApp/Permissions/LinuxProbes.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovCore/Model/AppIdentity.hpp"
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

// Whether a FUSE file system (TrovFinder's) is mounted right at `folder`.
bool isFuseMountedAt(const std::filesystem::path& folder) {
  const auto wanted = folder.lexically_normal();
  for (const auto& mount : Volumes::system().mounts())
    if (mount.mountPath == wanted && mount.fsType.starts_with("fuse")) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const int quitSignals = watchQuitSignals();
  // Read before Qt takes its own options out of the argument list.
  ProcessFacts process = ProcessFacts::current(argc, argv);
  const BundleFacts bundle = BundleFacts::shipping(executablePath(argv[0]), TROV_VERSION);
  bundle.install();
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::cout << AppVersion::display() << std::endl;
    return 0;
  }
  const Folders folders = Folders::fromEnvironment();
  const LaunchRequest launch =
      LaunchRequest::scan(process.arguments, std::filesystem::current_path());
  // One copy per person: a second one hands the running copy its files (or
  // brings it forward) and ends.
  const auto socket = bundle.group ? AppSocket::path(*bundle.group) : std::nullopt;
  if (const auto status =
          standAsideIfAnotherCopyIsRunning(InstanceFacts::current(folders, socket), folders, [&] {
            return handOverToRunningCopy(launch, bundle.group, SystemClock::shared(), std::cerr);
          }))
    return *status;
  if (launch.problem) std::cerr << *launch.problem << std::endl;

  if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);

  QtMainQueue queue;
  JsonFileUserDefaults defaults(
      JsonFileUserDefaults::defaultPath(folders, AppIdentity::folderName()));
  FileSecretStore secrets(FileSecretStore::defaultFolder(folders.dataHome));
  XdgWorkspace workspace;
  QtClipboard clipboard;
  AppEvents events;
  DesktopNotifier notifier(queue, {.desktopEntry = "trov"});
  QtFileChooser fileChooser;
  WindowsModel windows;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<VolumeWatcher> volumeWatcher;
  std::unique_ptr<MountWatch> mountWatch;
  AppDelegate delegate({.windows = windows,
                        .notifier = notifier,
                        // exit, not quit: Qt's quit first asks every window to close and
                        // any may refuse; the model has already decided.
                        .endLoop = [] { QCoreApplication::exit(0); },
                        .wire =
                            [&](AppModel& m) {
                              volumeWatcher = std::make_unique<VolumeWatcher>(queue, m.ref());
                              mountWatch = std::make_unique<MountWatch>(
                                  queue, [&](const MountChanges& changes) {
                                    volumeWatcher->changed(changes, Volumes::system());
                                  });
                            }});
  std::unique_ptr<SessionEvents> session;
  std::unique_ptr<AppSocketServer> handOvers;
  notifier.onAnswer = [&](const NotificationAnswer& answer) {
    answerNotification(model.get(), answer);
  };
  std::unique_ptr<Shell> shell;

  AppEnv env{
      .queue = queue,
      .sleeper = SystemClock::shared(),
      .defaults = defaults,
      .secrets = secrets,
      .folders = folders,
      .process = process,
      .bundle = bundle,
      .makeClient = httpServiceClients(),
      .makeFinderMount =
          [&](TransferLog& log) {
            // TrovFinder lies beside Trov; what it says goes to its own log beside ours.
            const auto hostLog = DomainFinderMount::hostLogBeside(log.path());
            auto domains = std::make_shared<RegistryDomainManager>(RegistryDomainManager::Options{
                .registry = DomainRegistry::standard(),
                .startHost = [host = executablePath(argv[0]).parent_path() / "TrovFinder",
                              hostLog] { spawnDetached(host, {}, hostLog); }});
            return std::make_unique<DomainFinderMount>(DomainFinderMount::Options{
                .queue = queue,
                .log = log,
                .domains = std::move(domains),
                .workspace = workspace,
                .downloads = folders.downloads,
                .bundleID = bundle.identifier.value_or(std::string(AppIdentity::shippingBundleID)),
                .shownAt = isFuseMountedAt,
                .hostLog = hostLog});
          },
      .makeUpdater =
          [&](TransferLog& log) {
            return std::make_unique<AppUpdater>(
                queue, log, defaults, process.arguments,
                AppUpdater::Hooks{.terminate =
                                      [&] {
                                        if (model) model->quit();
                                      },
                                  .openURL = [&](const std::string& url) { workspace.open(url); }});
          },
      .makeNodeBrowser =
          [](std::shared_ptr<LANRouter> router) {
            return std::make_unique<AppNodeBrowser>(std::move(router), makeAvahiDiscovery());
          },
      .makePermissions =
          [&] {
            const AutostartEntry autostart{
                .file = folders.configHome / "autostart" / "trov.desktop",
                .program = std::filesystem::read_symlink("/proc/self/exe")};
            return std::make_unique<SystemPermissions>(queue,
                                                       linuxProbes(queue, workspace, autostart));
          },
      .notifier = notifier,
      .clipboard = clipboard,
      .workspace = workspace,
      .windows = windows,
      .events = events,
      .fileChooser = &fileChooser,
      .chooseFolder = qtFolderChooser(),
  };
  env.quitting.ask = askInFront;
  env.quitting.terminate = [&] { delegate.terminationRequested(false); };
  env.quitting.idleSeconds = [&] {
    return session ? session->idleSeconds() : std::optional<double>();
  };

  QSocketNotifier onSignal(quitSignals, QSocketNotifier::Read);
  QObject::connect(&onSignal, &QSocketNotifier::activated, [&] {
    char bytes[16];
    while (read(quitSignals, bytes, sizeof bytes) > 0) {
    }
    // The session's end, a shut-down or Ctrl-C: a quit from the system.
    delegate.terminationRequested(true);
  });
  QObject::connect(&app, &QGuiApplication::commitDataRequest,
                   [&](QSessionManager&) { delegate.terminationRequested(true); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit,
                   [&] { events.fire(AppEvents::Kind::willTerminate); });
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, [&](Qt::ApplicationState s) {
    if (s == Qt::ApplicationActive) events.fire(AppEvents::Kind::didBecomeActive);
  });

  Subscription checkShown;
  queue.post([&] {
    model = std::make_unique<AppModel>(env);
    delegate.setModel(model.get());
    session = watchLogind(
        queue,
        {.sleep = [&](bool asleep) { asleep ? delegate.willSleep() : delegate.didWake(); },
         .shutdown =
             [&](bool down) {
               if (down) delegate.terminationRequested(true);
             }},
        [&](const std::string& line) { model->log().write(line); });
    delegate.didFinishLaunching();
    // Another start of Trov with nothing to hand over brings its panel forward.
    handOvers = listenForHandOvers(
        *model, clipboard,
        [&] {
          if (shell)
            shell->activate();
          else
            windows.openPanel();
        },
        launch);
    shell = std::make_unique<Shell>(*model, windows, shellContents());
    if (!shell->hasTray()) {
      std::cerr << "Trov: nothing on this desktop hosts tray icons, so Trov's panel opens as a "
                   "window; starting Trov again brings it back."
                << std::endl;
      shell->activate();
    }
    // No window shows the connection check yet; the console does.
    checkShown = model->serverCheck.subscribe([](const std::optional<ServerCheck>& check) {
      if (!check) return;
      if (check->who)
        std::cerr << "Trov: connection check: signed in as " << check->who->email << " ("
                  << check->who->client << "), answered in " << check->ms << " ms" << std::endl;
      else
        std::cerr << "Trov: connection check: " << check->problem.value_or("") << std::endl;
    });
  });
  // Said once on the console: the checklist only shows "Off".
  std::jthread notificationsCheck([] {
    if (!notificationServiceAnswers())
      std::cerr << "Trov: no notification service answers on the session bus, so Trov's "
                   "notifications are not shown."
                << std::endl;
  });
  const int status = QApplication::exec();
  checkShown.cancel();
  shell.reset();
  handOvers.reset();
  session.reset();
  delegate.setModel(nullptr);
  model.reset();
  return status;
}
