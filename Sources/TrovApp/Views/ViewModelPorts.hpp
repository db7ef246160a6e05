/*
 * Declares one function per bundle of ports, each taking the application model by reference and
 * returning the bundle by value. Most of the bundle types are nested in their view models, and a
 * nested type cannot be declared ahead, which is why the view model headers are included here.
 */
#pragma once

#include "TrovApp/Views/ActivityWindowModel.hpp"
#include "TrovApp/Views/AppCommands.hpp"
#include "TrovApp/Views/ConnectSheetModel.hpp"
#include "TrovApp/Views/DropSheetModel.hpp"
#include "TrovApp/Views/FinderPanelModel.hpp"
#include "TrovApp/Views/FolderBrowserModel.hpp"
#include "TrovApp/Views/IngestDoneModel.hpp"
#include "TrovApp/Views/IngestSheetModel.hpp"
#include "TrovApp/Views/MenuBarLabelModel.hpp"
#include "TrovApp/Views/MenuBarPanelModel.hpp"
#include "TrovApp/Views/PermissionRowModel.hpp"
#include "TrovApp/Views/ServerPanelModel.hpp"
#include "TrovApp/Views/SettingsViewModel.hpp"
#include "TrovApp/Views/SettingsWindowModel.hpp"
#include "TrovApp/Views/SharedPorts.hpp"

namespace trov {

// Used only by reference below, so a declaration is enough and includers do not pull in the
// application model through this header.
class AppModel;
class WindowsModel;

// The one place where the view models' ports meet the application model:
// each view model takes only its own ports, and a change to the model's
// calls is made here.
SettingsPorts settingsPorts(AppModel& model);
ConnectionPorts connectionPorts(AppModel& model);

ActivityWindowModel::Ports activityWindowPorts(AppModel& model);
AppCommandPorts appCommandPorts(AppModel& model);
ConnectSheetModel::Ports connectSheetPorts(AppModel& model);
DropSheetModel::Ports dropSheetPorts(AppModel& model);
FinderPanelModel::Ports finderPanelPorts(AppModel& model);
// Also called while the drop sheet's and the ingest sheet's ports are built, so a change here
// reaches both.
FolderBrowserModel::Ports folderBrowserPorts(AppModel& model);
IngestDoneModel::Ports ingestDonePorts(AppModel& model);
IngestSheetModel::Ports ingestSheetPorts(AppModel& model);
MenuBarLabelModel::Ports menuBarLabelPorts(AppModel& model);
MenuBarPanelModel::Ports menuBarPanelPorts(AppModel& model);
MenuBarPanelActions::Ports menuBarPanelActionPorts(AppModel& model, WindowsModel& windows);
PermissionRowModel::Ports permissionRowPorts(AppModel& model);
ServerPanelModel::Ports serverPanelPorts(AppModel& model);
SettingsViewModel::Ports settingsViewPorts(AppModel& model);
SettingsWindowModel::Ports settingsWindowPorts(AppModel& model);

}  // namespace trov
