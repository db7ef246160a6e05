// A second start of the Trov program while one runs: it hands its files to
// the running copy and ends. Both run with their state in a folder of the
// test's own, as the user nobody when the test runs as root.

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
#include "Support/TempDir.hpp"

namespace {

namespace fs = std::filesystem;

class TrovRun {
 public:
  TrovRun() {
    for (const char* folder : {"config", "data", "state", "cache", "runtime", "files"})
      fs::create_directories(dir_ / folder);
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
  }

  static fs::path program() {
    const char* dir = std::getenv("TROV_TEST_BINARY_DIR");
    return fs::path(dir ? dir : ".") / "Sources" / "Trov" / "Trov";
  }

  fs::path write(const std::string& relative, const std::string& bytes) {
    return dir_.write(relative, bytes);
  }
  fs::path path() const { return dir_.path(); }

  // Hands the folder to the user Trov runs as (nobody when root).
  void handOver() {
    if (geteuid() != 0) return;
    const passwd* nobody = getpwnam("nobody");
    for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
      lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid);
  }

  pid_t start(const std::vector<std::string>& arguments, const std::string& console) {
    std::vector<std::string> command;
    if (geteuid() == 0)
      command = {"setpriv", "--reuid=nobody",
                 "--regid=" + std::to_string(getpwnam("nobody")->pw_gid), "--clear-groups", "--"};
    command.push_back(program().string());
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::string home = dir_.path().string();
    std::vector<std::string> environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home,
        "XDG_CONFIG_HOME=" + home + "/config",
        "XDG_DATA_HOME=" + home + "/data",
        "XDG_STATE_HOME=" + home + "/state",
        "XDG_CACHE_HOME=" + home + "/cache",
        "XDG_RUNTIME_DIR=" + home + "/runtime",
        "QT_QPA_PLATFORM=offscreen",
        // Nothing answers here: the connection check is not what this is about.
        "TROV_SERVER=http://127.0.0.1:9/",
    };
    const fs::path out = dir_ / console;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv, envp;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  std::string text(const std::string& relative) const {
    return trov::readFile(dir_ / relative).value_or("");
  }

 private:
  trov::test::TempDir dir_;
};

int waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

TEST(SecondLaunch, HandsItsFilesToTheRunningCopyAndEnds) {
  if (!fs::exists(TrovRun::program())) GTEST_SKIP() << TrovRun::program() << " is not built";
  TrovRun run;
  const auto a = run.write("files/a.txt", "a");
  const auto b = run.write("files/b.txt", "b");
  run.handOver();

  const pid_t first = run.start({}, "first.txt");
  ASSERT_GT(first, 0);
  const std::string log = "state/Trov/Logs/transfer.log";
  const bool listening = trov::test::eventually([&] {
    return run.text(log).find("Trov started") != std::string::npos &&
           fs::exists(run.path() / "runtime/group.example.trov.socket");
  });

  int second = -1;
  if (listening) {
    const pid_t pid = run.start({"--add", a.string(), "--add", b.string()}, "second.txt");
    if (pid > 0) second = waitFor(pid);
  }
  const bool offered = trov::test::eventually([&] {
    return run.text(log).find("Asked where to put 2 items dropped on the Dock icon") !=
           std::string::npos;
  });
  kill(first, SIGTERM);
  const int status = waitFor(first);

  ASSERT_TRUE(listening) << run.text("first.txt");
  EXPECT_TRUE(WIFEXITED(second) && WEXITSTATUS(second) == 0) << "status " << second << "\n"
                                                             << run.text("second.txt");
  EXPECT_TRUE(offered) << run.text(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  // The second copy built no model of its own.
  EXPECT_EQ(run.text(log).find("Trov started"), run.text(log).rfind("Trov started"));
}
