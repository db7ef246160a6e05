#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovApp/Drives/Ingest.hpp"
#include "TrovCore/Model/PendingDrop.hpp"

namespace trov {

// The Settings window: the settings panes, and over them the one sheet the
// model asks for through its published fields.
class SettingsWindowModel {
 public:
  // In their rank: with nothing shown, the first one asked for shows. A sheet
  // shown stays until it is answered (its field cleared), whatever is asked
  // for meanwhile: the person may be filling it in, and what they chose must
  // not be lost. A sheet of higher rank waits behind it.
  enum class Sheet { signIn, setup, drop, ingest, ingestResult };

  struct SheetAsk {
    Sheet sheet;
    // The drop's, draft's or outcome's id: a new one replaces the sheet.
    std::string identity;
    bool operator==(const SheetAsk&) const = default;
  };

  // The fields that ask for a sheet, and the cache measure at each showing.
  struct Ports {
    Published<bool>& showConnect;
    Published<bool>& showSetup;
    Published<std::optional<PendingDrop>>& pendingDrop;
    Published<std::optional<IngestDraft>>& pendingIngest;
    Published<std::optional<IngestOutcome>>& ingestOutcome;
    std::function<void()> measureCache;
  };

  // The sheet to show now, `showing` being the one on screen.
  static std::optional<SheetAsk> wanted(const Ports& ports, const std::optional<SheetAsk>& showing);
  // Whether the person may close the sheet with the desktop's own gestures.
  static bool dismissable(Sheet sheet);

  explicit SettingsWindowModel(Ports ports);
  SettingsWindowModel(const SettingsWindowModel&) = delete;
  SettingsWindowModel& operator=(const SettingsWindowModel&) = delete;

  Published<std::optional<SheetAsk>> sheet;

  // Each time the window comes on screen: the local cache is measured again.
  void shown();
  // The person closed the sheet: a dismissable sheet clears the field that
  // asked for it (nothing else runs); the others stay.
  void dismissed(Sheet sheet);

 private:
  void update();

  Ports ports_;
  std::vector<Subscription> watching_;
};

}  // namespace trov
