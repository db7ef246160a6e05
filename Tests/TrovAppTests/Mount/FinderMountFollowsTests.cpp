// The file manager's row and the panel against the real TrovFinder host, a
// real FUSE mount and the local trov service: they follow the mount when
// something else unmounts it, after Disconnect, when the host is killed and
// when it cannot mount at all, within seconds and without a window being
// opened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "Platform/Files.hpp"
#include "Platform/Spawn.hpp"
#include "Platform/Volumes.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/MountNamespace.hpp"
#include "TrovApp/Mount/DomainKeeper.hpp"
#include "TrovApp/Permissions/SystemPermissions.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovProvider/RegistryDomainManager.hpp"

namespace trov::test {
namespace {

// A person's session with the real host: their folders in a temporary
// home, a signed-in model whose file-manager mount is the program's own
// (the registry, the TrovFinder host it starts, the mount table followed),
// and the panel and checklist models over it.
class RealMount {
 public:
  explicit RealMount(std::chrono::milliseconds showWait = std::chrono::seconds(10)) {
    std::filesystem::create_directories(rig.home / "run");
    ::chmod((rig.home / "run").c_str(), 0700);
    rig.signInTo(trov.baseURL(), trov.token());
    AppEnv env = rig.realEnv(queue);
    env.makeFinderMount = [this, showWait](TransferLog& log) {
      auto domains = std::make_shared<RegistryDomainManager>(RegistryDomainManager::Options{
          .registry = DomainRegistry::standard(),
          .startHost = [this] { host = spawnDetached(TROV_FINDER_PROGRAM, {}, hostLog); }});
      return std::make_unique<DomainKeeper>(DomainKeeper::Options{
          .queue = queue,
          .log = log,
          .domains = domains,
          .workspace = rig.workspace,
          .downloads = rig.home / "Downloads",
          .bundleID = "example.trov.mac",
          .shownAt =
              [](const std::filesystem::path& f) { return Volumes::system().fuseMountedAt(f); },
          .showWait = showWait,
          .whyNotShown = [domains](const std::string& id) { return domains->mountProblem(id); },
          .mountTable = "/proc/self/mountinfo",
          .keepHostRunning = [domains] { return domains->startIfStopped(); }});
    };
    env.makePermissions = [this] {
      PermissionProbes probes{
          .notifications = [](auto answer) { answer(PermissionState::on); },
          .loginStatus = [] { return LoginItemPolicy::Status::enabled; },
          .registerLogin = [] { return std::optional<std::string>(); },
          .pluggedInDrive = [] { return std::optional<std::filesystem::path>(); },
          .canRead = [](const std::filesystem::path&) { return std::optional<bool>(true); },
          .openSettings = [](const std::string&) {}};
      return std::make_unique<SystemPermissions>(queue, probes);
    };
    onQueue(queue, [&] {
      model = std::make_unique<AppModel>(env);
      panel = std::make_unique<MenuBarPanelModel>(menuBarPanelPorts(*model));
      seen = model->finder().state.subscribe(
          [this](const FinderMount::State& state) { states.push_back(state.kind); });
      return true;
    });
  }
  ~RealMount() {
    onQueue(queue, [&] {
      seen.cancel();
      panel.reset();
      model.reset();
      return true;
    });
    if (host > 0) {
      ::kill(host, SIGTERM);
      ::waitpid(host, nullptr, 0);
    }
    ::umount2(root().c_str(), MNT_DETACH);
    if (HasFailureNow()) std::cerr << "TrovFinder said:\n" << readFile(hostLog).value_or("");
  }
  static bool HasFailureNow() { return ::testing::Test::HasFailure(); }

  std::filesystem::path root() const { return rig.home / "home" / "Trov" / "Example Films"; }
  bool mounted() const { return Volumes::system().fuseMountedAt(root()); }
  std::string stateLine() {
    return onQueue(queue, [&] { return panel->panel.get().stateLine; });
  }
  PermissionRowModel::Row finderRow() {
    return onQueue(queue, [&] {
      return PermissionRowModel::rows(
          model->permissions().states.get(), model->settings().finderOn, true,
          model->finder().state.get().kind == FinderMount::State::Kind::failed)[0];
    });
  }
  // The row says "On" and the panel "Up to date", as the mount is there.
  bool upToDate() {
    return finderRow().trailing == PermissionRowModel::Trailing::on && stateLine() == "Up to date";
  }
  std::vector<FinderMount::State::Kind> statesSeen() {
    return onQueue(queue, [&] { return states; });
  }

  ModelRig rig;
  ScopedVariable runtime{"XDG_RUNTIME_DIR", (rig.home / "run").string()};
  ScopedVariable home{"HOME", (rig.home / "home").string()};
  ScopedVariable state{"XDG_STATE_HOME", (rig.home / "state").string()};
  ScopedVariable data{"XDG_DATA_HOME", (rig.home / "data").string()};
  LocalTrovService trov;
  std::filesystem::path hostLog = rig.home / "TrovFinder.log";
  std::atomic<pid_t> host = -1;  // the last host started, by the mount's worker
  ThreadMainQueue queue;
  std::unique_ptr<AppModel> model;
  std::unique_ptr<MenuBarPanelModel> panel;
  Subscription seen;
  std::vector<FinderMount::State::Kind> states;
};

std::optional<std::string> cannotMountHere() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse to mount with";
  if (const auto why = enterPrivateMountNamespace()) return why;
  return std::nullopt;
}

// Unmounted by something else, the host mounts it again at once. When it
// cannot, the row and the panel follow the mount out within seconds, say
// why in the host's one sentence, and come back when the host's own next
// try mounts it. After Disconnect the row says it is off at once.
TEST(FinderMountFollows, AnUnmountFromOutsideAndDisconnect) {
  if (const auto why = cannotMountHere()) GTEST_SKIP() << *why;
  RealMount t(std::chrono::seconds(3));
  ASSERT_TRUE(eventually([&] { return t.mounted() && t.upToDate(); }))
      << t.stateLine() << " / " << readFile(t.hostLog).value_or("");
  const auto unmount = [&] {
    const std::string command =
        (std::system("command -v fusermount3 >/dev/null") == 0 ? "fusermount3 -u '" : "umount '") +
        t.root().string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  };

  unmount();
  const auto unmounted = std::chrono::steady_clock::now();
  const auto hostSaw = [&] {
    return readFile(t.hostLog).value_or("").find("by something else; mounting it again") !=
           std::string::npos;
  };
  ASSERT_TRUE(eventually([&] { return hostSaw() && t.mounted() && t.upToDate(); }))
      << t.stateLine();
  EXPECT_LT(std::chrono::steady_clock::now() - unmounted, std::chrono::seconds(5));

  // Unmounted again while no mount can be made: the row and the panel
  // follow it out, with the host's sentence, well within a minute.
  ASSERT_EQ(::mount("/dev/null", "/dev/fuse", nullptr, MS_BIND, nullptr), 0);
  const auto before = static_cast<std::ptrdiff_t>(t.statesSeen().size());
  unmount();
  const std::string why =
      "Could not show the trov in the file manager: mount failed: Invalid argument.";
  ASSERT_TRUE(eventually([&] {
    return t.stateLine() == why && t.finderRow().button == "Try again";
  })) << t.stateLine();
  const auto seen = t.statesSeen();
  EXPECT_NE(std::find(seen.begin() + before, seen.end(), FinderMount::State::Kind::working),
            seen.end())
      << "the host's time to mount it again";
  // The host's own next try mounts it once it can; nothing is pressed.
  ASSERT_EQ(::umount2("/dev/fuse", 0), 0);
  ASSERT_TRUE(eventually([&] { return t.mounted() && t.upToDate(); })) << t.stateLine();

  // Disconnect: the mount goes, and the row and panel say so at once.
  onQueue(t.queue, [&] {
    t.model->session().disconnect();
    return true;
  });
  ASSERT_TRUE(eventually([&] {
    return !t.mounted() && t.finderRow().trailing == PermissionRowModel::Trailing::button &&
           t.stateLine() == "Not signed in";
  })) << t.stateLine();
  EXPECT_EQ(t.finderRow().word, "Off");
}

// A host that is killed leaves its mount in the table, answering every call
// with ENOTCONN; the application starts a new host, which mounts the trov
// again, and the row and the panel are back to "Up to date".
TEST(FinderMountFollows, AKilledHostIsStartedAgainAndTheTrovAnswersAgain) {
  if (const auto why = cannotMountHere()) GTEST_SKIP() << *why;
  RealMount t;
  ASSERT_TRUE(eventually([&] { return t.mounted() && t.upToDate(); })) << t.stateLine();
  const pid_t killed = t.host;
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  // Listing asks the host itself; a stat may be answered from the kernel's cache.
  const auto answers = [&] {
    std::error_code error;
    std::filesystem::directory_iterator listing(t.root(), error);
    return !error;
  };
  EXPECT_FALSE(answers()) << "a dead host's mount";
  const auto startedAgain = [&] {
    const auto lines = t.rig.logLines();
    return std::find(lines.begin(), lines.end(), "TrovFinder had stopped; started it again") !=
           lines.end();
  };

  ASSERT_TRUE(eventually([&] { return startedAgain() && answers() && t.upToDate(); }))
      << t.stateLine();
  EXPECT_NE(t.host, killed);
}

// A host that ends while its mount has already gone (unmounted, and not
// mounted again) leaves no mount and no host, and the row says why the trov
// is not shown: Trov still asks after the host and starts a new one, which
// mounts the trov, with nothing pressed.
TEST(FinderMountFollows, AHostThatEndsAfterItsMountWentIsStartedAgain) {
  if (const auto why = cannotMountHere()) GTEST_SKIP() << *why;
  RealMount t(std::chrono::seconds(3));
  ASSERT_TRUE(eventually([&] { return t.mounted() && t.upToDate(); })) << t.stateLine();
  // No mount can be made while /dev/fuse is no FUSE device.
  ASSERT_EQ(::mount("/dev/null", "/dev/fuse", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::umount2(t.root().c_str(), 0), 0);
  ASSERT_TRUE(eventually([&] { return t.finderRow().button == "Try again"; })) << t.stateLine();
  const auto starts = [&] {
    const auto lines = t.rig.logLines();
    return std::count(lines.begin(), lines.end(), "TrovFinder had stopped; started it again");
  };
  const auto before = starts();

  const pid_t killed = t.host;
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_EQ(::waitpid(killed, nullptr, 0), killed);
  ASSERT_EQ(::umount2("/dev/fuse", 0), 0);
  ASSERT_TRUE(eventually([&] { return starts() > before && t.mounted() && t.upToDate(); }))
      << t.stateLine();
  EXPECT_NE(t.host, killed);
}

// A host that cannot mount hands over one sentence, libfuse's reason, and
// that alone is what the panel shows; the row's button tries again, and
// once the mount can be made the row and panel follow it.
TEST(FinderMountFollows, AHostThatCannotMountSaysWhyInOneSentence) {
  if (const auto why = cannotMountHere()) GTEST_SKIP() << *why;
  // /dev/fuse that opens but is no FUSE device: the kernel refuses the mount.
  ASSERT_EQ(::mount("/dev/null", "/dev/fuse", nullptr, MS_BIND, nullptr), 0);
  RealMount t;
  const std::string why =
      "Could not show the trov in the file manager: mount failed: Invalid argument.";
  ASSERT_TRUE(eventually([&] { return t.stateLine() == why; })) << t.stateLine();
  EXPECT_EQ(t.finderRow().button, "Try again");
  const auto lines = t.rig.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), why), lines.end());

  ASSERT_EQ(::umount2("/dev/fuse", 0), 0);
  onQueue(t.queue, [&] {
    t.model->permissions().act(Permission::finder);
    return true;
  });
  ASSERT_TRUE(eventually([&] { return t.mounted() && t.upToDate(); })) << t.stateLine();
}

}  // namespace
}  // namespace trov::test
