#include "Platform/Workspace.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace trov {

namespace {

// Starts `xdg-open target` in a grandchild, so it is never left a zombie
// and never waited for, whatever it does.
void startXdgOpen(const std::string& target) {
  std::string program = "xdg-open";
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    if (fork() == 0) {
      execvp(argv[0], argv);
      _exit(127);
    }
    _exit(0);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void XdgWorkspace::open(const std::string& urlOrPath) {
  startXdgOpen(urlOrPath);
}

void XdgWorkspace::reveal(const std::filesystem::path& item) {
  startXdgOpen(item.parent_path().string());
}

}  // namespace trov
