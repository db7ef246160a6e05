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
  // Presses an enabled push button once it shows.
  bool press(const std::string& name) {
    const auto button = waitFor([&](const Accessible& o) {
      return o.role == "push button" && o.name == name && o.enabled;
    });
    return button && desktop_.press(*button);
  }
  std::string last() const { return listing(last_); }

 private:
  PrivateDesktop& desktop_;
  std::string app_;
  std::vector<Accessible> last_;
};

}  // namespace

TEST(EndToEnd, AFolderHandedToTrovIsPutInTheTrovAndListedInActivity) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";
  if (const auto why = PrivateDesktop::missing()) GTEST_SKIP() << *why;

  PrivateDesktop desktop(/*accessibility=*/true);
  trov::test::LocalTrovService trov;
  fs::create_directories(trov.filesFolder() / "Jobs");
  TrovRun run;
  run.write("files/Shoot/a.txt", "first");
  run.write("files/Shoot/b.txt", "second one");
  // Someone who went through the first-run setup: no setup sheet asks first.
  auto settings = trov::AppSettings::defaults(std::nullopt);
  settings.setupDone = true;
  trov::JsonFileUserDefaults(trov::JsonFileUserDefaults::defaultPath(run.folders(), "Trov"))
      .set(trov::AppSettings::defaultsKey, trov::UserDefaults::Data{*settings.stored()});
  run.handOver();
  const std::vector<std::string> environment = {
      "DISPLAY=" + desktop.display(), "DBUS_SESSION_BUS_ADDRESS=" + desktop.busAddress(),
      "QT_QPA_PLATFORM=xcb", "TROV_SERVER=" + trov.baseURL(), "TROV_TOKEN=" + trov.token()};
  const pid_t pid = run.start({}, "console.txt", environment);
  ASSERT_GT(pid, 0);
  const auto diagnosis = [&] {
    return run.text("console.txt") + "\n" + trov::readFile(run.logFile()).value_or("");
  };
  ASSERT_TRUE(trov::test::eventually([&] {
    return !desktop.accessibleApps().empty() &&
           fs::exists(run.path() / "runtime/group.example.trov.socket");
  })) << "Trov did not come up on the accessibility bus\n"
      << diagnosis();
  Screen screen(desktop, desktop.accessibleApps().front());

  // A second start hands the folder over and ends.
  const pid_t second =
      run.start({"--add", (run.path() / "files/Shoot").string()}, "second.txt", environment);
  ASSERT_GT(second, 0);
  const int handed = trov::test::waitFor(second);
  EXPECT_TRUE(WIFEXITED(handed) && WEXITSTATUS(handed) == 0) << run.text("second.txt");

  // The drop sheet: counted, and the service's folders listed; into Jobs.
  ASSERT_TRUE(screen.waitFor("label", "2 files \u00B7 15 bytes")) << screen.last() << diagnosis();
  ASSERT_TRUE(screen.press("Jobs")) << screen.last();
  ASSERT_TRUE(screen.waitFor("label", "\u203A")) << "the trail did not go into Jobs\n"
                                                 << screen.last();
  ASSERT_TRUE(screen.press("Put in the trov")) << screen.last();

  ASSERT_TRUE(trov::test::eventually([&] {
    return trov.fileBytes("Jobs/Shoot/a.txt") == "first" &&
           trov.fileBytes("Jobs/Shoot/b.txt") == "second one";
  })) << diagnosis();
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

  const int status = trov::test::stop(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << diagnosis();
}
