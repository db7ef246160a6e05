/*
 * Runs a single Trov child on state kept in a temporary folder. The constructor lays out the
 * folders, start() hands them to nobody when root and spawns the program, and stop() or the
 * destructor ends and reaps it. They share pid_, where 0 means there is no child to signal. Files
 * meant for Trov go in before start(), because ownership changes there.
 */
#include "TrovProcess.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace trov::test {

namespace fs = std::filesystem;

TrovProcess::TrovProcess() {
  for (const char* folder : {"config", "data", "state", "cache", "runtime"})
    fs::create_directories(run_ / folder);
  // The XDG rules want the runtime folder open to its owner alone, mode 0700.
  fs::permissions(run_ / "runtime", fs::perms::owner_all);
}

TrovProcess::~TrovProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the child before run_ is destroyed, which happens after this body.
    waitpid(pid_, nullptr, 0);
  }
}

fs::path TrovProcess::programPath() {
  const char* dir = std::getenv("TROV_TEST_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "Sources" / "Trov" / "Trov";
}

Folders TrovProcess::folders() const {
  return Folders::under(run_.path());
}

fs::path TrovProcess::logFile() const {
  return folders().logs("Trov") / "transfer.log";
}

void TrovProcess::start(const std::vector<std::string>& extra) {
  std::vector<std::string> command;
  if (geteuid() == 0) {
    const passwd* nobody = getpwnam("nobody");
    if (!nobody) throw std::runtime_error("no user nobody");
    // The iterator leaves out the top folder itself, hence the chown below. lchown changes a link,
    // not its target.
    for (const auto& entry : fs::recursive_directory_iterator(run_.path()))
      lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    chown(run_.path().c_str(), nobody->pw_uid, nobody->pw_gid);
    command = {"setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
               "--clear-groups", "--"};
  }
  command.push_back(programPath().string());

  const std::string home = run_.path().string();
  std::vector<std::string> environment = {
      "PATH=/usr/bin:/bin",
      "HOME=" + home,
      "XDG_CONFIG_HOME=" + home + "/config",
      "XDG_DATA_HOME=" + home + "/data",
      "XDG_STATE_HOME=" + home + "/state",
      "XDG_CACHE_HOME=" + home + "/cache",
      "XDG_RUNTIME_DIR=" + home + "/runtime",
  };
  environment.insert(environment.end(), extra.begin(), extra.end());

  const fs::path console = run_ / "console.txt";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // Duplicating the open descriptor gives both streams one file offset, so neither overwrites the
  // other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv, envp;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The error comes back as the return value, not in errno.
  const int failed = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    pid_ = 0;
    throw std::runtime_error("could not start " + command.front());
  }
}

int TrovProcess::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  // The pid is reaped and may be reused, so the destructor must not signal it.
  pid_ = 0;
  return status;
}

std::string TrovProcess::console() const {
  return readFile(run_ / "console.txt").value_or("");
}

}  // namespace trov::test
