// Self-update through the real program. A copy of Trov linked with
// throw-away keys and a feed on 127.0.0.1 is laid out as version 3.2 in a
// bundle in ~/.local/opt, as `make install` lays it out; the local trov
// service publishes a 3.3 signed with those keys. Trov finds it, downloads,
// checks and stages it; "Restart to finish" quits it, and the swap script
// puts 3.3 in place and starts it. A download with one byte changed is
// refused and leaves 3.2 where it was.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Platform/UserDefaults.hpp"
#include "PrivateDesktop.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/TempDir.hpp"
#include "TrovApp/App/AppSettings.hpp"
#include "TrovCore/Update/UpdateSwap.hpp"
#include "TrovCore/Update/UpdateVerify.hpp"
#include "TrovRun.hpp"

using trov::test::PrivateDesktop;
using trov::test::TrovRun;
namespace fs = std::filesystem;

namespace {

fs::path buildFolder() {
  const char* build = std::getenv("TROV_TEST_BINARY_DIR");
  return build ? build : ".";
}

// What the build made for the copy: its keys, the feed's certificate and
// port, and where this checkout is.
const fs::path kUpdateSource = buildFolder() / "Tests/update-source";
const fs::path kTestCopy = buildFolder() / "Tests/test-copy/Trov";
const fs::path kSourceFolder = trov::readFile(kUpdateSource / "source-folder").value_or(".");
const int kFeedPort = std::atoi(trov::readFile(kUpdateSource / "feed-port").value_or("0").c_str());

// Runs a command, its output and errors into `output`; its exit status.
int shell(const std::vector<std::string>& words, std::string& output) {
  std::string command;
  for (const auto& word : words) command += trov::UpdateSwap::quote(word) + " ";
  FILE* pipe = ::popen((command + "2>&1").c_str(), "r");
  if (!pipe) return -1;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) output.append(block, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string versionOf(const fs::path& bundle) {
  const auto version = trov::UpdateVerify::version(bundle);
  return version ? version->description() : "none";
}

// Processes whose program is `program`, found by their /proc entries.
std::vector<pid_t> running(const fs::path& program) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "exe", gone) == program) found.push_back(std::stoi(name));
  }
  return found;
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kTestCopy)) GTEST_SKIP() << kTestCopy << " is not built";
    build_ = buildFolder();
    // 3.2 where a person's own install goes, its desktop entries in the
    // run folder's data folder.
    install(home() / ".local/opt", "3.2", false);
    // 3.3, signed with the copy's keys and zipped for the feed.
    install(release_.path(), "3.3", true);
    std::string output;
    ASSERT_EQ(shell({(build_ / "Tools/trov-codesign/trov-codesign").string(), "zip",
                     (release_ / "Trov.app").string(), (downloads_ / "Trov-3.3.zip").string()},
                    output),
              0)
        << output;
    const fs::path zip = downloads_ / "Trov-3.3.zip";
    trov::writeFileAtomically(
        downloads_ / "latest.json",
        R"({"version": "3.3", "url": "https://127.0.0.1:)" + std::to_string(kFeedPort) +
            R"(/downloads/Trov-3.3.zip", "sha256": ")" + trov::UpdateVerify::sha256(zip) +
            R"(", "bytes": )" + std::to_string(fs::file_size(zip)) + "}");
    try {
      feed_ = std::make_unique<trov::test::LocalTrovService>(trov::test::LocalTrovService::Options{
          .tls = true,
          .serverIdentity =
              trov::test::TestIdentity{*trov::readFile(kUpdateSource / "feed-certificate.pem"),
                                       *trov::readFile(kUpdateSource / "feed-key.pem")},
          .port = kFeedPort,
          .downloadsFolder = downloads_.path()});
    } catch (const std::exception& e) {
      FAIL() << "the feed cannot be served on port " << kFeedPort
             << ", which the copy of Trov is built to read: " << e.what();
    }
    run_.useProgram(trov());
    // Past the first-run setup and signed in: a sheet would keep the
    // window's buttons out of reach.
    auto settings = trov::AppSettings::defaults(std::nullopt);
    settings.setupDone = true;
    trov::JsonFileUserDefaults(trov::JsonFileUserDefaults::defaultPath(run_.folders(), "Trov"))
        .set(trov::AppSettings::defaultsKey, trov::UserDefaults::Data{*settings.stored()});
    run_.handOver();
  }

  // A Trov the swap script started is no child of the test: end it too.
  void TearDown() override {
    for (const pid_t pid : running(trov())) ::kill(pid, SIGKILL);
  }

  fs::path home() const { return run_.path(); }
  fs::path bundle() const { return home() / ".local/opt/Trov.app"; }
  fs::path trov() const { return bundle() / "Contents/MacOS/Trov"; }
  std::string log() const { return trov::readFile(run_.logFile()).value_or(""); }
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }
  std::string diagnosis() { return run_.text("console.txt") + "\n" + log(); }

  void install(const fs::path& prefix, const std::string& version, bool sign) {
    std::vector<std::string> command = {
        "bash",      (kSourceFolder / "scripts/install-bundle").string(),
        "--prefix",  prefix.string(),
        "--data",    (home() / "data").string(),
        "--build",   build_.string(),
        "--program", kTestCopy.string(),
        "--version", version};
    if (sign) {
      command.insert(command.end(), {"--sign-key", (kUpdateSource / "team.pem").string(),
                                     "--notary-key", (kUpdateSource / "notary.pem").string()});
    }
    std::string output;
    ASSERT_EQ(shell(command, output), 0) << output;
  }

  std::vector<std::string> environment() const {
    return {"TROV_SERVER=" + api_.baseURL(), "TROV_TOKEN=" + api_.token()};
  }

  fs::path build_;
  TrovRun run_;
  trov::test::TempDir release_;
  trov::test::TempDir downloads_;
  trov::test::LocalTrovService api_;
  std::unique_ptr<trov::test::LocalTrovService> feed_;
};

TEST_F(UpdateEndToEnd, TrovFindsStagesAndSwapsInTheNewerBuildAndStartsIt) {
  if (const auto why = PrivateDesktop::missing()) GTEST_SKIP() << *why;
  // No tray: the panel opens as a window, and its Settings button leads on.
  PrivateDesktop desktop(/*accessibility=*/true, /*tray=*/false);
  auto env = environment();
  env.insert(env.end(),
             {"DISPLAY=" + desktop.display(), "DBUS_SESSION_BUS_ADDRESS=" + desktop.busAddress(),
              "QT_QPA_PLATFORM=xcb"});
  const pid_t pid = run_.start({"--update-now"}, "console.txt", env);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(trov::test::eventually(
      [&] {
        return logged("Updates: Trov 3.3 is checked and staged; it goes in at the next quit");
      },
      std::chrono::seconds(120)))
      << diagnosis();
  EXPECT_TRUE(logged("Updates: Trov 3.3 is published (this is 3.2)")) << diagnosis();

  // The person opens Settings from the panel and presses "Restart to finish".
  ASSERT_TRUE(trov::test::eventually([&] { return !desktop.accessibleApps().empty(); }))
      << diagnosis();
  const std::string app = desktop.accessibleApps().front();
  std::optional<PrivateDesktop::Accessible> button;
  ASSERT_TRUE(trov::test::eventually([&] {
    for (const auto& object : desktop.objects(app))
      if (object.window == "Trov" && object.role == "push button" && object.name == "Settings" &&
          object.enabled)
        button = object;
    return button.has_value();
  })) << diagnosis();
  ASSERT_TRUE(desktop.press(*button));
  button.reset();
  ASSERT_TRUE(trov::test::eventually([&] {
    for (const auto& object : desktop.objects(app, /*hiddenToo=*/true))
      if (object.role == "push button" && object.name == "Restart to finish" && object.enabled)
        button = object;
    return button.has_value();
  })) << diagnosis();
  ASSERT_TRUE(desktop.press(*button));
  const int status = trov::test::waitFor(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  // The script swaps 3.3 in once 3.2 has gone, and starts it.
  ASSERT_TRUE(trov::test::eventually([&] { return logged("Update: Trov is now 3.3"); },
                                     std::chrono::seconds(60)))
      << diagnosis();
  EXPECT_EQ(versionOf(bundle()), "3.3");
  EXPECT_FALSE(fs::exists(home() / ".local/opt/Trov.app.old"));
  std::vector<pid_t> relaunched;
  ASSERT_TRUE(trov::test::eventually([&] {
    relaunched = running(trov());
    std::size_t starts = 0;
    for (std::size_t at = 0; (at = log().find("Trov started (server ", at)) != std::string::npos;
         ++at)
      ++starts;
    return relaunched.size() == 1 && starts == 2;
  })) << diagnosis();
  ::kill(relaunched.front(), SIGTERM);
  EXPECT_TRUE(trov::test::eventually([&] { return running(trov()).empty(); }));

  std::string version;
  EXPECT_EQ(shell({trov().string(), "--version"}, version), 0);
  EXPECT_EQ(version, "Trov 3.3\n");
}

// Release servers hand downloads on to other hosts: the build is fetched
// where the redirect points (here the feed's server under another name), and
// its hash and signature decide.
TEST_F(UpdateEndToEnd, ADownloadHandedOnToAnotherHostIsFetchedThere) {
  const std::string path = "/downloads/Trov-3.3.zip";
  feed_->addFault(R"({"path": ")" + path +
                  R"(", "action": "redirect", "location": "https://localhost:)" +
                  std::to_string(kFeedPort) + path + R"("})");
  const pid_t pid = run_.start({"--update-now"}, "console.txt", environment());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(trov::test::eventually(
      [&] {
        return logged("Updates: Trov 3.3 is checked and staged; it goes in at the next quit");
      },
      std::chrono::seconds(120)))
      << diagnosis();
  const int status = trov::test::stop(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(feed_->faults().front().fired, 1);
}

TEST_F(UpdateEndToEnd, ADownloadWithOneByteChangedLeavesTheInstalledBuildAlone) {
  const fs::path zip = downloads_ / "Trov-3.3.zip";
  std::string bytes = *trov::readFile(zip);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  trov::writeFileAtomically(zip, bytes);

  const pid_t pid = run_.start({"--update-now"}, "console.txt", environment());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(trov::test::eventually(
      [&] {
        return logged(
            "Updates: Trov 3.3 was not installed: the download did not match the published hash");
      },
      std::chrono::seconds(120)))
      << diagnosis();
  const int status = trov::test::stop(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(versionOf(bundle()), "3.2");
  EXPECT_FALSE(fs::exists(run_.folders().applicationSupport("Trov") / "Update/Trov.app"));
  EXPECT_FALSE(logged("Update: Trov is now"));
  std::string version;
  EXPECT_EQ(shell({trov().string(), "--version"}, version), 0);
  EXPECT_EQ(version, "Trov 3.2\n");
}

}  // namespace
