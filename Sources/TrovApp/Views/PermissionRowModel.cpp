/*
 * Turns permission states into checklist rows that carry their own texts. rows walks
 * allPermissions, looks each one up with state, and hands the result to row, which takes its
 * wording from about and chooses what stands at the end. These functions keep no state, so equal
 * inputs give equal rows. Only finishSetup changes anything, and it does so through its ports.
 */
#include "TrovApp/Views/PermissionRowModel.hpp"

namespace trov {

PermissionRowModel::About PermissionRowModel::about(Permission permission) {
  switch (permission) {
    case Permission::finder:
      return {"Trov in the file manager", "Your trov in the sidebar, like any drive.",
              "sidebar.left"};
    case Permission::network:
      return {"Find the trov on this network",
              "At the office, files move across the room instead of the internet.", "wifi"};
    case Permission::notifications:
      return {"Notifications", "When a drive or a big upload is safely in.", "bell"};
    case Permission::login:
      return {"Open at login", "So uploads and the file manager carry on after a restart.",
              "power"};
    case Permission::drives:
      return {"Drives and cards", "Needed to ingest straight from a drive.", "externaldrive"};
  }
  // Reached only by a value outside the cases above. Empty strings rather than null pointers
  // matter here, because row builds std::string from these fields.
  return {"", "", ""};
}

PermissionState PermissionRowModel::state(const std::map<Permission, PermissionState>& states,
                                          Permission permission) {
  const auto found = states.find(permission);
  return found == states.end() ? PermissionState::checking : found->second;
}

PermissionRowModel::Row PermissionRowModel::row(Permission permission, PermissionState state,
                                                bool finderOn, bool compact, bool finderFailed) {
  const About text = about(permission);
  Row row{.permission = permission, .compact = compact, .title = text.title};
  // A compact row leaves why and symbol empty, so about's full text reaches only the set-up form.
  if (!compact) {
    row.why = text.why;
    row.symbol = text.symbol;
  }
  switch (state) {
    case PermissionState::on:
      row.trailing = Trailing::on;
      row.word = "On";
      break;
    case PermissionState::checking:
      row.trailing = Trailing::checking;
      break;
    case PermissionState::whenPlugged:
      row.trailing = Trailing::note;
      row.note = whenPluggedNote;
      break;
    case PermissionState::unavailable:
      row.trailing = Trailing::note;
      row.note = cannotLookNote;
      break;
    case PermissionState::notAsked:
      row.trailing = Trailing::button;
      row.button = permission == Permission::login ? "Turn on" : "Allow";
      break;
    case PermissionState::off:
      row.trailing = Trailing::button;
      // The off mark and its word go together and only in compact rows; a full row that is off
      // shows just the button.
      row.off = compact;
      if (compact) row.word = "Off";
      // The Finder's switch off: turning it on is Trov's own business;
      // with it on, the desktop's settings hold what is missing.
      row.button = permission == Permission::finder && !finderOn ? "Turn on" : "Open Settings";
      // The mount failed: nothing in the settings mends it, another try may.
      if (permission == Permission::finder && finderOn && finderFailed) row.button = "Try again";
      break;
  }
  return row;
}

std::vector<PermissionRowModel::Row> PermissionRowModel::rows(
    const std::map<Permission, PermissionState>& states, bool finderOn, bool compact,
    bool finderFailed) {
  std::vector<Row> rows;
  for (const Permission permission : allPermissions)
    rows.push_back(row(permission, state(states, permission), finderOn, compact, finderFailed));
  return rows;
}

void PermissionRowModel::finishSetup(const Ports& ports) {
  // The setting is changed before the sheet is told to close. Both ports must be set, as calling
  // an empty std::function throws.
  ports.settings.change([](AppSettings& settings) { settings.setupDone = true; });
  ports.closeSetup();
}

}  // namespace trov
