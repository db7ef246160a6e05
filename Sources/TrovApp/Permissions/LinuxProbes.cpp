/*
 * Answers the permission checklist's questions on a Linux desktop from the session bus, an
 * autostart file and the mount table. linuxProbes bundles the answers as functions: the
 * notification check blocks, so it runs on a worker and sends its result back through the main
 * queue, while the others run directly in their caller. The queue and the workspace are captured
 * by reference and must outlive the returned probes.
 */
#include "TrovApp/Permissions/LinuxProbes.hpp"

#include <systemd/sd-bus.h>

#include <fstream>
#include <sstream>

#include "Platform/Files.hpp"
#include "Platform/TaskGroup.hpp"
#include "Platform/Volumes.hpp"

namespace trov {

// The call takes no arguments, so a non-negative result means that a service replied. No session
// bus, an error reply and a timeout all come out as false.
bool notificationServiceAnswers() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_set_method_call_timeout(bus, 5'000'000);  // µs; a hung service is no service
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const bool answered =
      sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "GetServerInformation", &error, &reply,
                         "") >= 0;
  // After a failed call the reply is still null, which the unref accepts, so one clean-up path
  // serves both outcomes.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return answered;
}

namespace {

// An Exec argument in double quotes: ", `, $ and \ take a backslash.
std::string quotedExec(const std::string& program) {
  // For example, /opt/a$b becomes "/opt/a\$b", with the quotes as part of the result.
  std::string out = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

LoginItemPolicy::Status AutostartEntry::status() const {
  // No readable text counts as not registered. Only a line that reads exactly Hidden=true marks
  // the entry as switched off.
  const auto text = readFile(file);
  if (!text) return LoginItemPolicy::Status::notRegistered;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (line == "Hidden=true") return LoginItemPolicy::Status::requiresApproval;
  return LoginItemPolicy::Status::enabled;
}

std::optional<std::string> AutostartEntry::install() const {
  // The text written has no Hidden line, so status() reads enabled after a successful write.
  // Exceptions end here and become the returned sentence.
  try {
    std::filesystem::create_directories(file.parent_path());
    writeFileAtomically(
        file, "[Desktop Entry]\nType=Application\nName=Trov\nExec=" + quotedExec(program.string()) +
                  "\nX-GNOME-Autostart-enabled=true\n");
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

PermissionProbes linuxProbes(MainQueue& queue, Workspace& workspace, AutostartEntry autostart) {
  // The probe's closure shares ownership of the group, so copies of the probes use the same one.
  // The task itself does not capture the group, which would let running work keep its own group
  // alive.
  auto workers = std::make_shared<TaskGroup>();
  return PermissionProbes{
      .notifications =
          [&queue, workers](std::function<void(PermissionState)> answer) {
            workers->start([&queue, answer](std::stop_token stop) {
              const bool on = notificationServiceAnswers();
              // A stopped task drops its result, so the answer callback is not called in that
              // case.
              if (stop.stop_requested()) return;
              queue.post([answer, on] { answer(on ? PermissionState::on : PermissionState::off); });
            });
          },
      .loginStatus = [autostart] { return autostart.status(); },
      .registerLogin = [autostart] { return autostart.install(); },
      .pluggedInDrive = []() -> std::optional<std::filesystem::path> {
        // The first match in the table's order wins, and the root file system is passed over.
        const auto& volumes = Volumes::system();
        for (const auto& mount : volumes.mounts())
          if (mount.mountPath != "/" && volumes.isVolume(mount) && volumes.isRemovable(mount))
            return mount.mountPath;
        return std::nullopt;
      },
      .canRead =
          [](const std::filesystem::path& folder) { return SystemPermissions::canRead(folder); },
      // Only the login items have a place to open here: the autostart folder.
      .openSettings =
          [&workspace, folder = autostart.file.parent_path()](const std::string& address) {
            if (address == SettingsAddress::loginItems) workspace.open(folder.string());
          },
  };
}

}  // namespace trov
