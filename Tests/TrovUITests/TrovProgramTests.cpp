// The Trov program itself, started as `make run` starts it: against the
// local trov service, with its state in a folder of its own, as an
// unprivileged user when the test runs as root (a root copy stands aside).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "Support/TempDir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

fs::path programPath() {
  const char* dir = std::getenv("TROV_TEST_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "Sources" / "Trov" / "Trov";
}

bool holds(const fs::path& file, const std::string& text) {
  const auto content = trov::readFile(file);
  return content && content->find(text) != std::string::npos;
}

}  // namespace

TEST(TrovProgram, StartsSignedInChecksTheServiceAndEndsCleanlyOnSigterm) {
  const fs::path program = programPath();
  if (!fs::exists(program)) GTEST_SKIP() << program << " is not built";

  trov::test::LocalTrovService trov;
  trov::test::TempDir run;
  for (const char* folder : {"config", "data", "state", "cache", "runtime"})
    fs::create_directories(run / folder);
  fs::permissions(run / "runtime", fs::perms::owner_all);

  std::vector<std::string> command;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    for (const auto& entry : fs::recursive_directory_iterator(run.path()))
      ASSERT_EQ(lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown(run.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    command = {"setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
               "--clear-groups", "--"};
  }
  command.push_back(program.string());

  const std::string home = run.path().string();
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/config",
      "XDG_DATA_HOME=" + home + "/data",
      "XDG_STATE_HOME=" + home + "/state",
      "XDG_CACHE_HOME=" + home + "/cache",
      "XDG_RUNTIME_DIR=" + home + "/runtime",
      "QT_QPA_PLATFORM=offscreen",
      "TROV_SERVER=" + trov.baseURL(),
      "TROV_TOKEN=" + trov.token(),
  };
  const fs::path console = run / "console.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv, envp;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);

  const fs::path log = run / "state" / "Trov" / "Logs" / "transfer.log";
  const bool started =
      trov::test::eventually([&] { return holds(log, "Trov started (server " + trov.baseURL()); });
  const bool checked = trov::test::eventually(
      [&] { return holds(console, "connection check: signed in as sam@example.com"); });
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(started) << trov::readFile(console).value_or("");
  EXPECT_TRUE(checked) << trov::readFile(console).value_or("");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // What it writes belongs to the user it ran as.
  if (geteuid() == 0) {
    struct stat info {};
    ASSERT_EQ(stat(log.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, getpwnam("nobody")->pw_uid);
  }
}
