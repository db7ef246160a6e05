#pragma once

#include <QWidget>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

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
  // The title, then one function a form.
  QWidget* build();
  void buildHeader(QVBoxLayout* box);
  void buildBrowserForm(QVBoxLayout* box, const ConnectSheetModel::Words& words);
  void buildCodeForm(QVBoxLayout* box, const ConnectSheetModel::Words& words);
  void buildWaitingForm(QVBoxLayout* box, const ConnectSheetModel::Words& words);
  void buildOutcomeForm(QVBoxLayout* box, const ConnectSheetModel::Words& words);
  // The parts the forms share.
  void buildNameField(QVBoxLayout* box);
  void buildProblem(QVBoxLayout* box);
  void buildButtonRow(QVBoxLayout* box, std::initializer_list<QWidget*> buttons);
  void buildSwitchLink(QVBoxLayout* box, const std::string& title, std::function<void()> change);
  QWidget* quitButton();

  AppModel& model_;
  ConnectSheetModel sheet_;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  std::vector<Subscription> watching_;
};

}  // namespace trov
