#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Platform/MainQueue.hpp"
#include "Platform/Workspace.hpp"
#include "TrovApp/Permissions/SystemPermissions.hpp"

namespace trov {

// The login item as an XDG autostart entry: present and not hidden is
// enabled; hidden by the person is waiting for approval.
struct AutostartEntry {
  std::filesystem::path file{};     // ~/.config/autostart/<id>.desktop
  std::filesystem::path program{};  // what it starts

  LoginItemPolicy::Status status() const;
  // The failure's sentence, or none.
  std::optional<std::string> install() const;
};

// Whether a notification service answers on the session bus: Linux has no
// permission per application, only a service or none. Blocks (at most a few
// seconds for a hung service).
bool notificationServiceAnswers();

// The checklist's probes on this system: notifications from the session
// bus's notification service, the autostart entry, drives from the mount
// table, and only the login items have settings to open (their folder).
PermissionProbes linuxProbes(MainQueue& queue, Workspace& workspace, AutostartEntry autostart);

}  // namespace trov
