/*
 * Finds the folder where removable drives are mounted and ejects a drive by running udisksctl as a
 * child process. ejectDrive looks the mount up, hands its device to runAndWait for the unmount,
 * and goes on to the power-off only when that succeeded.
 */
#include "TrovApp/Drives/DriveActions.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "Platform/Volumes.hpp"

extern char** environ;

namespace trov {

namespace {

// Runs a program found on PATH with `arguments` and waits for it; false when
// it could not start or did not succeed.
bool runAndWait(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  // A signal can interrupt the wait before the child ends; stopping there would leave status at 0,
  // which reads as success.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::filesystem::path drivesFolder(const std::optional<std::string>& user) {
  std::error_code ec;
  if (user && !user->empty() && user->find('/') == std::string::npos) {
    const auto mine = std::filesystem::path("/run/media") / *user;
    if (std::filesystem::is_directory(mine, ec)) return mine;
  }
  return "/media";
}

void ejectDrive(const std::filesystem::path& volume) {
  const auto mount = Volumes::system().mountOf(volume);
  // The path must be the mount point itself, not a folder inside it, and the source a device node,
  // since -b is given that.
  if (!mount || mount->mountPath != volume || mount->source.rfind("/dev/", 0) != 0) return;
  if (runAndWait({"udisksctl", "unmount", "--no-user-interaction", "-b", mount->source}))
    runAndWait({"udisksctl", "power-off", "--no-user-interaction", "-b", mount->source});
}

}  // namespace trov
