#include "ShellContents.hpp"

#include <QVBoxLayout>
#include <memory>

#include "TrovApp/Views/MenuBarPanelModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovUI/ActivityWindowView.hpp"
#include "TrovUI/ConnectSheetView.hpp"
#include "TrovUI/DropSheetView.hpp"
#include "TrovUI/IngestDoneView.hpp"
#include "TrovUI/IngestSheetView.hpp"
#include "TrovUI/MenuBarPanelView.hpp"
#include "TrovUI/PermissionViews.hpp"
#include "TrovUI/SettingsView.hpp"

namespace trov {

namespace {

// The panel's view with the model and actions it draws from, which go
// after it.
class PanelPlace : public QWidget {
 public:
  PanelPlace(AppModel& model, WindowsModel& windows)
      : model_(std::make_unique<MenuBarPanelModel>(menuBarPanelPorts(model))),
        actions_(std::make_unique<MenuBarPanelActions>(menuBarPanelActionPorts(model, windows))) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new MenuBarPanelView(*model_, *actions_);
    layout->addWidget(view_);
  }
  ~PanelPlace() override { delete view_; }

 private:
  std::unique_ptr<MenuBarPanelModel> model_;
  std::unique_ptr<MenuBarPanelActions> actions_;
  MenuBarPanelView* view_;
};

}  // namespace

ShellContents shellContents() {
  using Sheet = SettingsWindowModel::Sheet;
  return ShellContents{
      .panel = [](AppModel& model, WindowsModel& windows) -> QWidget* {
        return new PanelPlace(model, windows);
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
          default:
            return nullptr;
        }
      },
  };
}

}  // namespace trov
