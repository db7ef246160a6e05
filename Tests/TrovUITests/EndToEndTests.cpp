// The main job through the real program: a folder handed to the running
// Trov is offered in the drop sheet, put in the trov from there, lands on
// the local trov service, and the Activity window lists it. The windows are
// read and pressed over the accessibility bus, as assistive technology does.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Platform/UserDefaults.hpp"
#include "PrivateDesktop.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "TrovApp/App/AppSettings.hpp"
#include "TrovRun.hpp"

using trov::test::PrivateDesktop;
using trov::test::TrovRun;
namespace fs = std::filesystem;

namespace {

using Accessible = PrivateDesktop::Accessible;

// What the program shows, one object a line, for failure messages.
std::string listing(const std::vector<Accessible>& shown) {
  std::ostringstream out;
  for (const auto& object : shown)
    out << (object.shown ? "" : "(hidden) ") << "[" << object.window << "] " << object.role << ": "
        << object.name << "\n";
  return out.str();
}

class Screen {
 public:
  Screen(PrivateDesktop& desktop, std::string app) : desktop_(desktop), app_(std::move(app)) {}

  // The first object that `wanted` picks, once there is one; showing ones
  // only unless `hiddenToo`.
  std::optional<Accessible> waitFor(const std::function<bool(const Accessible&)>& wanted,
                                    bool hiddenToo = false) {
    std::optional<Accessible> found;
    trov::test::eventually([&] {
      last_ = desktop_.objects(app_, hiddenToo);
      const auto it = std::find_if(last_.begin(), last_.end(), wanted);
      if (it != last_.end()) found = *it;
      return found.has_value();
    });
    return found;
  }
  std::optional<Accessible> waitFor(const std::string& role, const std::string& name) {
    return waitFor([&](const Accessible& o) { return o.role == role && o.name == name; });
  }
  // Presses an enabled push button once it shows (again when the window
  // was drawn anew between finding and pressing it).
  bool press(const std::string& name) {
    return press([&](const Accessible& o) {
      return o.role == "push button" && o.name == name && o.enabled;
    });
  }
  bool press(const std::function<bool(const Accessible&)>& wanted) {
    return trov::test::eventually([&] {
      const auto object = waitFor(wanted);
      return object && desktop_.press(*object);
    });
  }
  std::string last() const { return listing(last_); }

 private:
  PrivateDesktop& desktop_;
  std::string app_;
  std::vector<Accessible> last_;
};

// Trov signed in to the local trov service on a desktop of the test's own,
// after the first-run setup (no setup sheet asks first), with a folder of
// two files to hand it.
struct TrovOnADesktop {
  explicit TrovOnADesktop(bool tray) : desktop(/*accessibility=*/true, tray) {
    fs::create_directories(trov.filesFolder() / "Jobs");
    run.write("files/Shoot/a.txt", "first");
    run.write("files/Shoot/b.txt", "second one");
    auto settings = trov::AppSettings::defaults(std::nullopt);
    settings.setupDone = true;
    trov::JsonFileUserDefaults(trov::JsonFileUserDefaults::defaultPath(run.folders(), "Trov"))
        .set(trov::AppSettings::defaultsKey, trov::UserDefaults::Data{*settings.stored()});
    run.handOver();
    environment = {"DISPLAY=" + desktop.display(),
                   "DBUS_SESSION_BUS_ADDRESS=" + desktop.busAddress(), "QT_QPA_PLATFORM=xcb",
                   "TROV_SERVER=" + trov.baseURL(), "TROV_TOKEN=" + trov.token()};
  }

  // Starts Trov; whether it came up on the accessibility bus.
  bool start() {
    pid = run.start({}, "console.txt", environment);
    if (pid <= 0) return false;
    const bool up = trov::test::eventually([&] {
      return !desktop.accessibleApps().empty() &&
             fs::exists(run.path() / "runtime/group.example.trov.socket");
    });
    if (up) screen.emplace(desktop, desktop.accessibleApps().front());
    return up;
  }
  // Starts Trov again with `arguments`; whether that start ended well (it
  // hands over to the running copy and ends).
  bool startAgain(const std::vector<std::string>& arguments) {
    const pid_t again = run.start(arguments, "again.txt", environment);
    if (again <= 0) return false;
    const int status = trov::test::waitFor(again);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  // The drop sheet for the folder handed over: counted, the service's
  // folders listed; put into Jobs.
  void dropIntoJobs() {
    ASSERT_TRUE(startAgain({"--add", (run.path() / "files/Shoot").string()}))
        << run.text("again.txt");
    const auto counted = screen->waitFor([](const Accessible& o) {
      return o.role == "label" && o.name == "2 files \u00B7 15 bytes";
    });
    ASSERT_TRUE(counted) << screen->last() << diagnosis();
    // The sheet came up inside its window, and that window in front,
    // without a window manager to see to that.
    EXPECT_EQ(counted->window, "Trov Settings");
    EXPECT_TRUE(trov::test::eventually([&] { return settingsOnTop(); })) << stackText();
    ASSERT_TRUE(screen->press("Jobs")) << screen->last();
    ASSERT_TRUE(screen->waitFor("label", "\u203A")) << "the trail did not go into Jobs\n"
                                                    << screen->last();
    ASSERT_TRUE(screen->press("Put in the trov")) << screen->last();
  }
  bool settingsOnTop() const {
    const auto windows = desktop.stack();
    return !windows.empty() && windows.front().title == "Trov Settings";
  }
  std::string stackText() const {
    std::string text = "windows, topmost first:\n";
    for (const auto& w : desktop.stack())
      text += w.id + " \"" + w.title + "\" for " + w.transientFor + "\n";
    return text;
  }
  bool landed() {
    return trov.fileBytes("Jobs/Shoot/a.txt") == "first" &&
           trov.fileBytes("Jobs/Shoot/b.txt") == "second one";
  }
  std::string diagnosis() const {
    return run.text("console.txt") + "\n" + trov::readFile(run.logFile()).value_or("");
  }

  PrivateDesktop desktop;
  trov::test::LocalTrovService trov;
  TrovRun run;
  std::vector<std::string> environment;
  pid_t pid = 0;
  std::optional<Screen> screen;
};

}  // namespace

TEST(EndToEnd, AFolderHandedToTrovIsPutInTheTrovAndListedInActivity) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";
  if (const auto why = PrivateDesktop::missing()) GTEST_SKIP() << *why;

  TrovOnADesktop session(/*tray=*/true);
  PrivateDesktop& desktop = session.desktop;
  TrovRun& run = session.run;
  ASSERT_TRUE(session.start()) << "Trov did not come up on the accessibility bus\n"
                               << session.diagnosis();
  Screen& screen = *session.screen;
  const auto diagnosis = [&] { return session.diagnosis(); };
  // The tray's watcher has Trov's icon.
  EXPECT_TRUE(trov::test::eventually([&] { return !desktop.items().empty(); })) << diagnosis();

  session.dropIntoJobs();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(trov::test::eventually([&] { return session.landed(); })) << diagnosis();
  EXPECT_NE(trov::readFile(run.logFile()).value_or("").find("Putting 1 item in Jobs"),
            std::string::npos)
      << diagnosis();

  // Window > Activity in the Settings window's menu bar.
  const auto command = screen.waitFor(
      [](const Accessible& o) {
        return o.window == "Trov Settings" && o.role == "menu item" && o.name == "Activity";
      },
      /*hiddenToo=*/true);
  ASSERT_TRUE(command) << screen.last();
  ASSERT_TRUE(desktop.press(*command));
  const auto row = screen.waitFor([](const Accessible& o) {
    return o.window == "Activity" && o.role == "label" && o.name == "Put 2 files in Jobs";
  });
  EXPECT_TRUE(row) << screen.last();

  const int status = trov::test::stop(session.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << diagnosis();
}

// Where nothing hosts a tray, the panel is still there: it opens as a window
// at the start and again at each further start. A queue paused by
// disconnecting stays paused until the panel's Resume sends it.
TEST(EndToEnd, WithoutATrayASecondStartOpensThePanelWhereAPausedQueueIsResumed) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";
  if (const auto why = PrivateDesktop::missing()) GTEST_SKIP() << *why;

  TrovOnADesktop session(/*tray=*/false);
  ASSERT_TRUE(session.start()) << "Trov did not come up on the accessibility bus\n"
                               << session.diagnosis();
  Screen& screen = *session.screen;
  const auto inPanel = [](const std::string& role, const std::string& name) {
    return
        [=](const Accessible& o) { return o.window == "Trov" && o.role == role && o.name == name; };
  };
  const auto pressInPanel = [&](const std::string& name) {
    return screen.press(
        [&](const Accessible& o) { return inPanel("push button", name)(o) && o.enabled; });
  };

  // The panel came up as a window by itself.
  ASSERT_TRUE(screen.waitFor(inPanel("push button", "Settings")))
      << screen.last() << session.diagnosis();

  // A drop whose first upload the trov holds on to, so it is still going
  // when Disconnect pauses the queue.
  session.trov.addFault(
      R"({"method":"POST","path":"/api/upload/begin","action":"no_answer","times":1})");
  session.dropIntoJobs();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(trov::test::eventually([&] {
    for (const auto& request : session.trov.requests())
      if (request.path == "/api/upload/begin") return true;
    return false;
  })) << session.diagnosis();
  ASSERT_TRUE(screen.press("Disconnect this computer")) << screen.last();
  ASSERT_TRUE(trov::test::eventually([&] {
    return trov::readFile(session.run.logFile()).value_or("").find("  Paused\n") !=
           std::string::npos;
  })) << session.diagnosis();

  // A start with nothing to hand over brings the panel, which says so.
  ASSERT_TRUE(session.startAgain({})) << session.run.text("again.txt");
  ASSERT_TRUE(screen.waitFor(inPanel("label", "Paused"))) << screen.last() << session.diagnosis();
  EXPECT_FALSE(session.landed());
  ASSERT_TRUE(pressInPanel("Resume")) << screen.last();
  EXPECT_TRUE(trov::test::eventually([&] { return session.landed(); })) << session.diagnosis();

  const int status = trov::test::stop(session.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << session.diagnosis();
}
