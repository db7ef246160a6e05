#pragma once

#include <QWidget>
#include <functional>

#include "TrovApp/Views/FinderPanelModel.hpp"
#include "TrovApp/Views/ServerPanelModel.hpp"
#include "TrovApp/Views/SettingsViewModel.hpp"

namespace trov {

// The status block of the service: a dot and a word, the host, and the
// lines under them, on a rounded ground-coloured box.
QWidget* serverPanel(const ServerPanelModel::Shape& shape);

// What the "In the file manager" section's controls do.
struct FinderPanelActions {
  std::function<void(bool)> setSwitch;
  std::function<void(const std::string&, bool)> setShown;
  std::function<void()> showEverything;
  std::function<void()> openInFinder;
  std::function<void()> openExtensionSettings;
};
QWidget* finderPanel(const FinderPanelModel::Shape& shape, const FinderPanelActions& actions);

// The Updates section: the management sentence alone, or the automatic
// switch (when shown), the update button and a problem beside it.
QWidget* updatesPanel(const SettingsViewModel::Updates& updates, bool autoOn,
                      std::function<void(bool)> setAuto, std::function<void()> pressed);

// A check box in the settings' body type whose changes go to `changed`.
QWidget* settingsToggle(const QString& title, bool on, std::function<void(bool)> changed,
                        bool enabled = true);

}  // namespace trov
