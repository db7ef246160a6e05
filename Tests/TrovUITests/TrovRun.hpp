#pragma once

// The Trov program started as `make run` starts it, with its state in a
// folder of the test's own, as the user nobody when the test runs as root
// (a root copy stands aside).

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"

namespace trov::test {

class TrovRun {
 public:
  TrovRun() {
    for (const char* folder : {"config", "data", "state", "cache", "runtime", "files"})
      std::filesystem::create_directories(dir_ / folder);
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
  }

  static std::filesystem::path program() {
    const char* dir = std::getenv("TROV_TEST_BINARY_DIR");
    return std::filesystem::path(dir ? dir : ".") / "Sources" / "Trov" / "Trov";
  }

  std::filesystem::path write(const std::string& relative, const std::string& bytes) {
    return dir_.write(relative, bytes);
  }
  std::filesystem::path path() const { return dir_.path(); }

  // Hands the folder to the user Trov runs as (nobody when root).
  void handOver() {
    if (geteuid() != 0) return;
    const passwd* nobody = getpwnam("nobody");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path()))
      lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid);
  }

  // Starts Trov with `arguments`, its output in `console` (a file in the
  // folder), and `more` added to its environment; 0 when it cannot start.
  pid_t start(const std::vector<std::string>& arguments, const std::string& console,
              const std::vector<std::string>& more = {}) {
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
    };
    environment.insert(environment.end(), more.begin(), more.end());
    const std::filesystem::path out = dir_ / console;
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

  // What the file at `relative` in the folder holds; empty when none.
  std::string text(const std::string& relative) const {
    return readFile(dir_ / relative).value_or("");
  }

 private:
  TempDir dir_;
};

// Waits for the process to end and answers its wait status.
inline int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace trov::test
