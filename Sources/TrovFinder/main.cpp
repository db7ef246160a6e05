// TrovFinder: shows each trov domain of this person as a folder (FUSE), or,
// with --action, asks the running host to carry out a file-manager action.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "DesktopEntries.hpp"
#include "ErrorNotices.hpp"
#include "MountHost.hpp"
#include "Platform/Files.hpp"
#include "Platform/LineSocket.hpp"
#include "Platform/Logger.hpp"
#include "Platform/MainBundle.hpp"
#include "Platform/Spawn.hpp"
#include "Platform/TimingMarks.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Model/SharedSync.hpp"
#include "TrovProvider/FinderControl.hpp"
#include "TrovProvider/TrovFinderExtension.hpp"

namespace {

using namespace trov;

int usage() {
  std::cerr
      << "usage: TrovFinder                      show the trov's domains in the file manager\n"
         "       TrovFinder --action ID PATH…   run an action on items of the trov\n";
  return 2;
}

// argv[2] is the action and the paths begin at argv[3], hence at least 4 arguments: `--action ID a
// b` has an argc of 5 and sends two paths. Exits with 1 when no host answers or the host refuses,
// and with 2 on a wrong command line.
int runAction(int argc, char** argv) {
  if (argc < 4) return usage();
  Json request = {{"op", "action"}, {"action", argv[2]}, {"paths", Json::array()}};
  for (int i = 3; i < argc; ++i) {
    std::error_code error;
    // Made absolute here because the host resolves paths against its own working directory, not
    // the caller's.
    request["paths"].push_back(std::filesystem::absolute(argv[i], error).string());
  }
  const auto answer = FinderControl().ask(request);
  if (!answer) {
    std::cerr << "TrovFinder: the trov is not shown in the file manager right now\n";
    return 1;
  }
  // An answer without "ok" counts as a failure.
  if (!answer->value("ok", false)) {
    std::cerr << "TrovFinder: " << answer->value("error", "the action failed") << "\n";
    return 1;
  }
  return 0;
}

int runHost(const std::filesystem::path& self) {
  const auto socket = FinderControl::standardSocket();
  if (!socket) {
    std::cerr << "TrovFinder: XDG_RUNTIME_DIR is not set\n";
    return 1;
  }
  // The folder comes first: both the lock file and the socket live in it.
  createFolder(socket->parent_path(), 0700);
  // Declared before the host and the server, so it is destroyed after them: a successor cannot
  // take the lock while this host is still being taken down.
  auto lock = FileLock::tryAcquire(socket->parent_path() / "lock");
  if (!lock) return 0;  // another host runs for this person

  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  // Blocked before the host's threads start, since a thread inherits its creator's mask. The
  // signals then stay pending for sigtimedwait below instead of ending the process by their
  // default action.
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  // A peer that hangs up early makes the write fail with EPIPE rather than kill the host.
  signal(SIGPIPE, SIG_IGN);

  const auto registry = DomainRegistry::standard();
  const auto group = SharedStore::folder();
  MountHost::Options options;
  options.registryState = registry.stateFolder();
  const char* home = std::getenv("HOME");
  options.visibleParent = std::filesystem::path(home && *home ? home : "/") / "Trov";
  options.makeExtension = [](const RegisteredDomain& d) {
    return std::make_shared<TrovFinderExtension>(FileProviderDomain{d.identifier, d.displayName});
  };
  // Standard error is TrovFinder.log: its lines read as the transfer log's.
  options.log = [log = std::make_shared<StandardErrorLog>()](const std::string& line) {
    // The log is held by a shared pointer, so the copy given to options.mount below writes to the
    // same object.
    log->write({.level = LogLevel::info, .subsystem = {}, .category = {}, .message = line});
  };
  options.mount.log = options.log;
  if (group) options.mount.watched = {*group / "connection.json", *group / "lan-nodes.json"};
  const auto ui = self.parent_path() / "TrovFinderUI";
  options.startUI = [ui](const std::vector<std::string>& arguments) { spawnReaped(ui, arguments); };
  auto notices = std::make_shared<ErrorNotices>(SystemClock::shared(), [ui](const auto& arguments) {
    std::error_code error;
    if (std::filesystem::exists(ui, error)) spawnReaped(ui, arguments);
  });
  options.mount.rootFailed = [notices](const std::string& domain, std::int64_t code) {
    notices->rootFailed(domain, code);
  };

  installDesktopEntries(self, Folders::fromEnvironment());
  MountHost host(options);
  // The handler uses `host` by reference, so the server must be declared after it and go first.
  // Parsing without exceptions yields a discarded value for bad input, which is no object and is
  // refused like an array or a number.
  LineSocketServer server(*socket, [&](const std::string& line) {
    const Json request = Json::parse(line, nullptr, false);
    if (!request.is_object()) return std::string(R"({"ok":false,"error":"not JSON"})");
    return host.handle(request).dump();
  });
  std::jthread loop([&](std::stop_token stop) { host.run(stop); });
  // The host also ends when nobody can reach it (its runtime folder was
  // taken away at log-out) and when it has no domain left to show; the
  // application starts it again when it adds one.
  const timespec every{2, 0};
  // A wait that times out returns -1 and falls through to the checks, so a vanished socket is
  // noticed within about two seconds; a signal ends the wait at once.
  for (;;) {
    const int got = sigtimedwait(&stopping, nullptr, &every);
    if (got == SIGINT || got == SIGTERM) break;
    std::error_code missing;
    // A path that is not there leaves the error clear. A set error means the check itself failed,
    // which is no reason to end.
    if (!std::filesystem::exists(*socket, missing) && !missing) break;
    bool none = true;
    try {
      none = registry.domains().empty();
    } catch (const std::exception&) {
    }
    if (none) break;
  }
  timingMark("host: told to stop");
  loop.request_stop();
  loop.join();
  // Flushed after the join, so that what the loop did up to its end comes before this last write.
  SharedSync::flush(SharedStore::folder());  // progress that waited for a write
  timingMark("host: ending");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  MainBundle::setIdentifier("example.trov.mac.TrovFinder");
  // An identifier already present wins. It is settled before either mode runs.
  if (!MainBundle::infoString(SharedStore::infoKey))
    MainBundle::setInfoString(SharedStore::infoKey, "group.example.trov");
  if (argc >= 2 && std::string(argv[1]) == "--action") return runAction(argc, argv);
  if (argc != 1) return usage();
  std::error_code error;
  // The link names the running binary whatever argv[0] says; TrovFinderUI is looked for beside it.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  const int ended = runHost(self);
  // runHost's locals are gone by now, so the time since "host: ending" is what taking down the
  // server, the host and the lock took.
  timingMark("host: gone");
  return ended;
}
