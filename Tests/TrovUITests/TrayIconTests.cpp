// The real tray icon of the Trov program, on an X server and a session bus of
// the test's own with a stand-in for the desktop's StatusNotifierWatcher:
// it registers, its image follows an upload to the local trov service, and
// a click opens the panel under the tray's bar.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "Platform/Files.hpp"
#include "PrivateDesktop.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/SampleJob.hpp"
#include "TrovCore/Model/QueueStore.hpp"
#include "TrovRun.hpp"

using namespace trov;
using namespace std::chrono_literals;

TEST(TrayIcon, RegistersFollowsAnUploadAndOpensThePanelOnAClick) {
  if (!std::filesystem::exists(test::TrovRun::program()))
    GTEST_SKIP() << test::TrovRun::program() << " is not built";
  if (const auto why = test::PrivateDesktop::missing()) GTEST_SKIP() << *why;

  test::PrivateDesktop desktop;
  test::LocalTrovService trov;
  // Slow chunks keep the upload under way long enough to be seen.
  trov.addFault(
      R"({"method":"PUT","path":"/api/upload/*","action":"delay","delay_ms":400,"times":6})");
  test::TrovRun program;
  const std::string bytes(6 * 64 * 1024, 'x');
  const auto file = program.path() / "Shoot" / "clip.mov";
  std::filesystem::create_directories(file.parent_path());
  writeFileAtomically(file, bytes);
  // The program runs with the shipping identity, whose folder is "Trov".
  QueueStore(program.folders().applicationSupport("Trov") / "queue.json")
      .save(test::queuedFileJob(file, "Jobs/Shoot"));

  desktop.addTopBar(28);  // where the tray sits, as gtk-sni-tray-standalone's bar
  program.handOver();
  const pid_t pid = program.start(
      {}, "console.txt",
      {"DISPLAY=" + desktop.display(), "DBUS_SESSION_BUS_ADDRESS=" + desktop.busAddress(),
       "QT_QPA_PLATFORM=xcb", "TROV_SERVER=" + trov.baseURL(), "TROV_TOKEN=" + trov.token()});
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(test::eventually([&] { return !desktop.items().empty(); }))
      << "no tray icon registered\n"
      << program.text("console.txt");
  const std::string item = desktop.items().front();

  // Under way: the arrow in the image, the share in the tooltip.
  std::string tip;
  ASSERT_TRUE(test::eventually([&] {
    tip = desktop.toolTipOf(item);
    return tip.find('%') != std::string::npos;
  })) << tip
      << "\n"
      << program.text("console.txt") << "\n"
      << readFile(program.logFile()).value_or("");
  EXPECT_NE(tip.find("Trov \u2014 "), std::string::npos) << tip;
  const std::string sending = desktop.iconOf(item);
  ASSERT_FALSE(sending.empty());

  // Landed: the mark alone again, and the name alone in the tooltip.
  ASSERT_TRUE(test::eventually([&] { return trov.fileBytes("Jobs/Shoot/clip.mov") == bytes; }));
  ASSERT_TRUE(test::eventually([&] { return desktop.toolTipOf(item).starts_with("Trov|"); }))
      << desktop.toolTipOf(item);
  std::string idle;
  ASSERT_TRUE(test::eventually([&] {
    idle = desktop.iconOf(item);
    return !idle.empty() && idle != sending;
  }));

  // A click on the icon in the bar opens the panel under the bar, centred
  // on the click: a window 330 wide inside a one-pixel edge.
  EXPECT_TRUE(desktop.viewableWindows("Trov").empty());
  ASSERT_TRUE(desktop.activate(item, 600, 12));
  std::vector<std::string> shown;
  EXPECT_TRUE(test::eventually([&] {
    shown = desktop.viewableWindows("Trov", /*where=*/true);
    return !shown.empty();
  }));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_TRUE(shown[0].starts_with("332x")) << shown[0];
  EXPECT_TRUE(shown[0].ends_with("+434+28")) << shown[0];

  const int status = test::stop(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                             << program.text("console.txt");
}
