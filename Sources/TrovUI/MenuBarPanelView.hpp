#pragma once

#include <QWidget>
#include <memory>

#include "TrovApp/Views/MenuBarPanelModel.hpp"

class QTimer;
class QVBoxLayout;

namespace trov {

class AppModel;
class Meter;

// The menu-bar panel: 330 wide, on the ground colour, drawn from what
// MenuBarPanelModel says and handing every click to MenuBarPanelActions.
class MenuBarPanelView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 330;

  // Draws `panel` once (for pictures and tests); clicks go to `actions`.
  MenuBarPanelView(const MenuBarPanelModel::Panel& panel, MenuBarPanelActions* actions,
                   QWidget* parent = nullptr);
  // Follows `model`: redraws on each change, refreshes on showing and every
  // 2 s while shown.
  MenuBarPanelView(MenuBarPanelModel& model, MenuBarPanelActions& actions,
                   QWidget* parent = nullptr);
  ~MenuBarPanelView() override;

  void draw(const MenuBarPanelModel::Panel& panel);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // One function a section, top to bottom.
  QWidget* build(const MenuBarPanelModel::Panel& panel);
  void buildSending(QVBoxLayout* body, const MenuBarPanelModel::Sending& sending);

  MenuBarPanelModel* model_ = nullptr;
  MenuBarPanelActions* actions_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  // Kept from one drawing to the next while something is sent, so that a
  // new fraction slides there from the one on screen.
  Meter* meter_ = nullptr;
  QTimer* tick_ = nullptr;
  Subscription watching_;
};

// The panel as the shell shows it: the view with the model it draws from
// and the actions its clicks go to, which go after it.
class MenuBarPanelPlace : public QWidget {
  Q_OBJECT
 public:
  MenuBarPanelPlace(AppModel& model, WindowsModel& windows);
  ~MenuBarPanelPlace() override;

  MenuBarPanelView& view() const { return *view_; }

 private:
  std::unique_ptr<MenuBarPanelModel> model_;
  std::unique_ptr<MenuBarPanelActions> actions_;
  MenuBarPanelView* view_;
};

}  // namespace trov
