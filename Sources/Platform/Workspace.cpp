/*
 * Opens targets with an external program and reveals items through the session's file manager over
 * D-Bus. Opening goes straight to startXdgOpen; revealing waits for the bus on a worker and falls
 * back to the same program, with the parent folder, when the call fails.
 */
#include "Platform/Workspace.hpp"

#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "Platform/UrlReference.hpp"

namespace trov {

namespace {

// Starts `xdg-open target` in a grandchild, so it is never left a zombie
// and never waited for, whatever it does.
void startXdgOpen(const std::string& opener, const std::string& target) {
  // Built before the fork: in the child of a threaded process, another thread's lock may stay held
  // for good, so the child should not allocate.
  std::string program = opener;
  char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
  const pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    if (fork() == 0) {
      execvp(argv[0], argv);
      _exit(127);
    }
    // The middle process ends at once, which keeps the wait below short and leaves the grandchild
    // to be adopted and reaped elsewhere.
    _exit(0);
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Asks the session's file manager to show `url` selected; false when none
// answered.
bool showItem(const std::string& url) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  // In microseconds: five seconds.
  sd_bus_set_method_call_timeout(bus, 5'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  const bool shown =
      sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1",
                                     "/org/freedesktop/FileManager1",
                                     "org.freedesktop.FileManager1", "ShowItems") >= 0 &&
      sd_bus_message_append_strv(
          call, std::array<char*, 2>{const_cast<char*>(url.c_str()), nullptr}.data()) >= 0 &&
      sd_bus_message_append(call, "s", "") >= 0 && sd_bus_call(bus, call, 0, &error, &reply) >= 0;
  // Unref accepts null, so a failure at any step above can share this cleanup.
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return shown;
}

}  // namespace

std::string fileURL(const std::filesystem::path& path) {
  return "file://" + percentEncoded(path.string(), "/");
}

void XdgWorkspace::open(const std::string& urlOrPath) {
  startXdgOpen(opener_, urlOrPath);
}

void XdgWorkspace::reveal(const std::filesystem::path& item) {
  // Captures copies, so the work does not reach back into this object.
  workers_.start([opener = opener_, item](std::stop_token) {
    if (!showItem(fileURL(item))) startXdgOpen(opener, item.parent_path().string());
  });
}

}  // namespace trov
