#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "TrovApp/Permissions/Permissions.hpp"
#include "TrovApp/Views/SharedPorts.hpp"

namespace trov {

// How the permissions checklist shows: one row per permission, in the
// compact form of the Settings window's "This computer" section or the full form
// of the set-up sheet.
struct PermissionRowModel {
  // What a permission is and why Trov wants it.
  struct About {
    const char* title;
    const char* why;
    const char* symbol;
  };
  static About about(Permission permission);

  // What stands at the row's end: a note is a short text.
  enum class Trailing { on, checking, note, button };
  static constexpr const char* whenPluggedNote = "Asks when one is plugged in";
  static constexpr const char* cannotLookNote = "Discovery is not running";

  struct Row {
    Permission permission = Permission::finder;
    bool compact = false;
    std::string title{};
    std::string why{}, symbol{};  // only in full rows
    Trailing trailing = Trailing::checking;
    bool off = false;    // a compact row that is off says so before its button
    std::string word{};  // "On" beside the tick, "Off" before that button
    std::string button{};
    std::string note{};
    bool operator==(const Row&) const = default;
  };

  // A permission with no entry yet is still being checked.
  static PermissionState state(const std::map<Permission, PermissionState>& states,
                               Permission permission);
  // `finderFailed`: the file manager could not show the trov; its row's
  // button tries again.
  static Row row(Permission permission, PermissionState state, bool finderOn, bool compact,
                 bool finderFailed = false);
  // Every permission, in order.
  static std::vector<Row> rows(const std::map<Permission, PermissionState>& states, bool finderOn,
                               bool compact, bool finderFailed = false);

  static constexpr const char* setupTitle = "Set up this computer";
  static constexpr const char* setupNote =
      "Each one is switched on here or in this system\u2019s own settings.";

  // What finishing the set-up changes.
  struct Ports {
    SettingsPorts settings;
    std::function<void()> closeSetup;
  };
  // "Later" and "Done" alike: the set-up counts as done and the sheet goes.
  static void finishSetup(const Ports& ports);
};

}  // namespace trov
