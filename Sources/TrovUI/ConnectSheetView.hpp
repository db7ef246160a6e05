#pragma once

#include <QWidget>

#include "Platform/Published.hpp"
#include "TrovApp/Views/ConnectSheetModel.hpp"

class QVBoxLayout;

namespace trov {

// The sign-in sheet: 520 wide on the ground colour, its form following the
// model's sign-in state.
class ConnectSheetView : public QWidget {
  Q_OBJECT
 public:
  ConnectSheetView(AppModel& model, QWidget* parent = nullptr);

  ConnectSheetModel& sheet() { return sheet_; }
  // Draws the form again (after a change the sheet itself made).
  void redraw();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* build();

  AppModel& model_;
  ConnectSheetModel sheet_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  std::vector<Subscription> watching_;
};

}  // namespace trov
