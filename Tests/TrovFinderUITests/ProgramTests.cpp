// The share action end to end, as the file manager starts it: the TrovFinder
// host on a real mount of the local trov service starts the TrovFinderUI
// program (offscreen), where a person makes the link and presses Done.
#include <algorithm>
#include <fstream>
#include <sstream>

#include "Support/ScopedVariable.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovFinderTests/MountRig.hpp"

namespace trov {
namespace {

using test::quoted;
using test::run;

std::string contentsOf(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FinderUIProgram, TheShareActionMakesALinkOnTheTrovAndCopiesIt) {
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse to mount with";
  test::TrovRig rig;
  test::FinderSession session(rig);
  const auto pressed = rig.dir.path() / "pressed";
  test::ScopedVariable offscreen("QT_QPA_PLATFORM", "offscreen");
  test::ScopedVariable plugins("QT_PLUGIN_PATH", TROV_TEST_QT_PLUGINS);
  test::ScopedVariable person("QT_QPA_GENERIC_PLUGINS", "trovpresser:Make link|Done");
  test::ScopedVariable notes("TROV_TEST_PRESSED", pressed.string());

  session.host = test::FinderSession::start(TROV_FINDER_PROGRAM);
  ASSERT_TRUE(test::eventually([&] { return session.mounted(); }));
  const auto local = rig.dir.write("local/cut.txt", "cut");
  ASSERT_EQ(run("cp " + quoted(local) + " " + quoted(session.root / "Jobs/")).status, 0);
  // Landed, and the host has had the trov's answer: its note has gone.
  ASSERT_TRUE(test::eventually([&] {
    std::error_code error;
    return rig.service.fileBytes("Jobs/cut.txt") == "cut" &&
           std::filesystem::is_empty(session.domain.unsentFolder, error);
  }));

  const auto asked = run(std::string(TROV_FINDER_PROGRAM) + " --action share " +
                         quoted(session.root / "Jobs/cut.txt"));
  ASSERT_EQ(asked.status, 0) << asked.output;

  // The window came, made the link and ended with Done.
  EXPECT_TRUE(test::eventually([&] { return contentsOf(pressed) == "Make link\nDone\nquit\n"; }))
      << contentsOf(pressed);
  const auto copied = session.copied();
  ASSERT_EQ(copied.size(), 1u);
  EXPECT_EQ(copied[0].rfind(rig.service.baseURL(), 0), 0u) << copied[0];
  const auto requests = rig.service.requests();
  EXPECT_EQ(
      std::count_if(requests.begin(), requests.end(),
                    [](const auto& r) { return r.method == "POST" && r.path == "/api/shares"; }),
      1);
  auto activity = SharedActivity::read(rig.group);
  std::erase_if(activity,
                [](const auto& e) { return e.category() != ActivityEntry::Category::links; });
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_NE(activity[0].text.find("cut.txt"), std::string::npos) << activity[0].text;
}

}  // namespace
}  // namespace trov
