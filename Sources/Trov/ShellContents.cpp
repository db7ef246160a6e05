/*
 * Supplies the shell with the functions that build its views: one for each place, and one that
 * picks a sheet by the kind the model asks for. Nothing is built when the table is made; a widget
 * comes into being when the shell calls its maker with the models.
 */
#include "ShellContents.hpp"

#include "TrovUI/ActivityWindowView.hpp"
#include "TrovUI/ConnectSheetView.hpp"
#include "TrovUI/DropSheetView.hpp"
#include "TrovUI/IngestDoneView.hpp"
#include "TrovUI/IngestSheetView.hpp"
#include "TrovUI/MenuBarPanelView.hpp"
#include "TrovUI/PermissionViews.hpp"
#include "TrovUI/SettingsView.hpp"

namespace trov {

ShellContents shellContents() {
  using Sheet = SettingsWindowModel::Sheet;
  return ShellContents{
      .panel = [](AppModel& model, WindowsModel& windows) -> QWidget* {
        return new MenuBarPanelPlace(model, windows);
      },
      .settings = [](AppModel& model, WindowsModel&) -> QWidget* {
        return new SettingsView(model);
      },
      .activity = [](AppModel& model, WindowsModel&) -> QWidget* { return activityWindow(model); },
      .sheet = [](AppModel& model, const SettingsWindowModel::SheetAsk& ask) -> QWidget* {
        switch (ask.sheet) {
          case Sheet::signIn:
            return new ConnectSheetView(model);
          case Sheet::setup:
            return new SetupSheet(model);
          case Sheet::drop:
            return dropSheet(model);
          case Sheet::ingest:
            return ingestSheet(model);
          case Sheet::ingestResult:
            return ingestDoneSheet(model);
          // Shell::showSheet() opens nothing for nullptr, but remembers the ask, so this is not
          // called again until the ask changes.
          default:
            return nullptr;
        }
      },
  };
}

}  // namespace trov
