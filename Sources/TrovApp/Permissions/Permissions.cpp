/*
 * Gives permissions and their states fixed names, and works out from the published states what the
 * panel asks for. panelAsks reads through state(), so a permission without an entry counts as
 * checking and is not asked for.
 */
#include "TrovApp/Permissions/Permissions.hpp"

namespace trov {

std::string_view rawValue(Permission permission) {
  switch (permission) {
    case Permission::finder:
      return "finder";
    case Permission::network:
      return "network";
    case Permission::notifications:
      return "notifications";
    case Permission::login:
      return "login";
    case Permission::drives:
      return "drives";
  }
  // The switch names every permission, so only a value outside the enum gets here.
  return "finder";
}

std::string_view rawValue(PermissionState state) {
  switch (state) {
    case PermissionState::on:
      return "on";
    case PermissionState::off:
      return "off";
    case PermissionState::notAsked:
      return "notAsked";
    case PermissionState::whenPlugged:
      return "whenPlugged";
    case PermissionState::checking:
      return "checking";
    case PermissionState::unavailable:
      return "unavailable";
  }
  return "checking";
}

bool nagsInPanel(Permission permission) {
  return permission == Permission::network || permission == Permission::drives;
}

PermissionState Permissions::state(Permission permission) const {
  const auto it = states->find(permission);
  return it == states->end() ? PermissionState::checking : it->second;
}

std::vector<Permission> Permissions::panelAsks() const {
  std::vector<Permission> asks;
  // Walking the fixed array, not the map, sets the order. Only network and drives can pass, so the
  // result holds at most two.
  for (const Permission permission : allPermissions)
    if (nagsInPanel(permission) && state(permission) == PermissionState::off)
      asks.push_back(permission);
  return asks;
}

}  // namespace trov
