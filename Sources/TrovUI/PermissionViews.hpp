#pragma once

#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovApp/Views/PermissionRowModel.hpp"

class QVBoxLayout;

namespace trov {

class AppModel;

// One permission on one line: in full form its icon and explanation, then
// the title, and at the end the control its state calls for. Its buttons
// call `act` with the row's permission.
QWidget* permissionRow(const PermissionRowModel::Row& row, std::function<void(Permission)> act);

// The five rows, each followed by a line but the last, redrawn whenever
// what they show changes with the checklist's states or the settings.
class PermissionList : public QWidget {
  Q_OBJECT
 public:
  PermissionList(AppModel& model, bool compact, QWidget* parent = nullptr);

  void redraw();

 protected:
  AppModel& model_;

 private:
  bool compact_;
  QVBoxLayout* layout_;
  std::optional<std::vector<PermissionRowModel::Row>> drawn_;
  std::vector<Subscription> watching_;
};

// The Settings window's "This computer" section: the compact rows. Each showing
// reads the checklist again.
class ThisMacPanel : public PermissionList {
  Q_OBJECT
 public:
  explicit ThisMacPanel(AppModel& model, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;
};

// The first-run sheet "Set up this computer": the full rows, "Later" and "Done".
// Both buttons mark the set-up done and close the sheet. It reads the
// checklist again when shown and each time the application comes back to
// the front, so answers given in the desktop's settings show at once.
class SetupSheet : public QWidget {
  Q_OBJECT
 public:
  explicit SetupSheet(AppModel& model, QWidget* parent = nullptr);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  AppModel& model_;
  Subscription active_;
};

}  // namespace trov
