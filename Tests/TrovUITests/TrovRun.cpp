/*
 * Runs copies of Trov on one temporary folder. A test writes its files, calls handOver() so that
 * nobody owns them when root, then start(), which records each pid in started_. waitFor() and
 * stop() reap a copy without touching started_, so the destructor asks the system which ones are
 * left, ends those, and then ends other processes that carry this folder's runtime path in their
 * environment.
 */
#include "TrovRun.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "Support/Eventually.hpp"
#include "Support/Processes.hpp"

namespace trov::test {

namespace fs = std::filesystem;

TrovRun::TrovRun() {
  for (const char* folder : {"config", "data", "state", "cache", "runtime", "files"})
    fs::create_directories(dir_ / folder);
  fs::permissions(dir_ / "runtime", fs::perms::owner_all);
}

TrovRun::~TrovRun() {
  for (const pid_t pid : started_) {
    // Only a copy not waited for yet is still our child.
    if (::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      waitFor(pid);
    }
  }
  // What a copy started that outlives it (the file manager's host, with a
  // mount in the folder) ends too, before the folder goes.
  const auto others = processesWith("XDG_RUNTIME_DIR=" + (dir_.path() / "runtime").string());
  for (const pid_t pid : others) ::kill(pid, SIGTERM);
  // Signal 0 delivers nothing and only tests whether the pid exists. ESRCH means it is gone, while
  // EPERM would mean it lives under another user. waitpid cannot answer this for processes that
  // are not our children.
  const auto ended = [](pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; };
  for (const pid_t pid : others)
    if (!eventually([&] { return ended(pid); }, std::chrono::seconds(15))) ::kill(pid, SIGKILL);
}

fs::path TrovRun::program() {
  const char* dir = std::getenv("TROV_TEST_BINARY_DIR");
  return fs::path(dir ? dir : ".") / "Sources" / "Trov" / "Trov";
}

void TrovRun::handOver() {
  if (::geteuid() != 0) return;
  const passwd* nobody = ::getpwnam("nobody");
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path()))
    ::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid);
  ::chown(dir_.path().c_str(), nobody->pw_uid, nobody->pw_gid);
}

pid_t TrovRun::start(const std::vector<std::string>& arguments, const std::string& console,
                     const std::vector<std::string>& more) {
  std::vector<std::string> command;
  // setpriv replaces itself with the program, so the pid that start() returns is Trov's own.
  if (::geteuid() == 0 && asNobodyWhenRoot)
    command = {"setpriv", "--reuid=nobody",
               "--regid=" + std::to_string(::getpwnam("nobody")->pw_gid), "--clear-groups", "--"};
  command.push_back(program_.string());
  command.insert(command.end(), arguments.begin(), arguments.end());
  const std::string home = dir_.path().string();
  std::vector<std::string> environment = more;
  const auto given = [&](const std::string& setting) {
    // The name keeps its "=", so only a whole name matches: "HOME=/x" in `more` drops the default
    // HOME, while "HOMEPAGE=/x" does not. In the same way "QT_QPA_PLATFORM=xcb" replaces
    // offscreen.
    const auto name = setting.substr(0, setting.find('=') + 1);
    for (const auto& m : more)
      if (m.starts_with(name)) return true;
    return false;
  };
  for (std::string setting : std::vector<std::string>{
           "PATH=/usr/bin:/bin",
           "HOME=" + home,
           "XDG_CONFIG_HOME=" + home + "/config",
           "XDG_DATA_HOME=" + home + "/data",
           "XDG_STATE_HOME=" + home + "/state",
           "XDG_CACHE_HOME=" + home + "/cache",
           "XDG_RUNTIME_DIR=" + home + "/runtime",
           "QT_QPA_PLATFORM=offscreen",
       })
    if (!given(setting)) environment.push_back(std::move(setting));
  const fs::path out = dir_ / console;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv, envp;
  // The pointers lead into the strings of `command` and `environment`, so neither may change
  // before the spawn.
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // After a failed spawn the pid is unspecified, so it is set back to 0, which callers take as not
  // started.
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  if (pid > 0) started_.push_back(pid);
  return pid;
}

int waitFor(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait while the process still runs, so EINTR tries again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

int stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  return waitFor(pid);
}

}  // namespace trov::test
