#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Published.hpp"

namespace trov {

class AppModel;

// The Settings window: the settings panes, and over them the one sheet the
// model asks for through its published fields.
class SettingsWindowModel {
 public:
  // In the order the window attaches them; the first one asked for shows.
  enum class Sheet { signIn, setup, drop, ingest, ingestResult };

  struct SheetAsk {
    Sheet sheet;
    // The drop's, draft's or outcome's id: a new one replaces the sheet.
    std::string identity;
    bool operator==(const SheetAsk&) const = default;
  };

  static std::optional<SheetAsk> wanted(const AppModel& model);
  // Whether the person may close the sheet with the desktop's own gestures.
  static bool dismissable(Sheet sheet);

  explicit SettingsWindowModel(AppModel& model);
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

  AppModel& model_;
  std::vector<Subscription> watching_;
};

}  // namespace trov
