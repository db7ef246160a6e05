#pragma once

#include <QWidget>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovApp/Views/FinderPanelModel.hpp"
#include "TrovApp/Views/ServerFieldModel.hpp"
#include "TrovApp/Views/SettingsViewModel.hpp"

class QVBoxLayout;

namespace trov {

// The Settings window's content: one scrolling column of sections, 520 by
// 640, on the ground colour. Redrawn when what it shows changes.
class SettingsView : public QWidget {
  Q_OBJECT
 public:
  // `fetch` lists the trov's top folders for the Finder section; by default
  // the model asks the service.
  explicit SettingsView(AppModel& model, FinderPanelModel::Fetch fetch = {},
                        QWidget* parent = nullptr);

  void redraw();
  // The scrolled column at its full height.
  QWidget& scrolled() { return *holder_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* build();
  QWidget* section(SettingsViewModel::Section section);

  AppModel& model_;
  SettingsViewModel view_;
  ServerFieldModel server_;
  FinderPanelModel finder_;
  QWidget* holder_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
  QWidget* content_ = nullptr;
  bool pending_ = false;
  std::vector<Subscription> watching_;
};

}  // namespace trov
