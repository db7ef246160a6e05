#pragma once

#include <QWidget>
#include <optional>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovApp/Views/FinderPanelModel.hpp"
#include "TrovApp/Views/ServerFieldModel.hpp"
#include "TrovApp/Views/ServerPanelModel.hpp"
#include "TrovApp/Views/SettingsViewModel.hpp"

class QScrollArea;
class QVBoxLayout;

namespace trov {

class AppModel;

// The Settings window's content: one scrolling column of sections, 520 by
// 640, on the ground colour. A change redraws only the sections whose
// content it changes, where they stand, so the scroll position, the focus
// and a field being typed in stay.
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
  // How many sections were built since the view was made (for tests).
  int sectionsBuilt() const { return built_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // What one section shows; a section is built again only when it differs.
  struct Facts {
    bool connected = false;
    bool flag = false;
    std::string text{};
    std::optional<std::string> more{};
    OfficeHours hours{};
    ServerPanelModel::Shape server{};
    FinderPanelModel::Shape finder{};
    SettingsViewModel::Updates updates{};
    bool operator==(const Facts&) const = default;
  };
  struct Slot {
    SettingsViewModel::Section which;
    QWidget* widget = nullptr;
    std::optional<Facts> facts{};  // none builds it at the next redraw
  };

  Facts facts(SettingsViewModel::Section section) const;
  // One function a section; `section` picks it.
  QWidget* section(SettingsViewModel::Section section);
  void buildConnection(QVBoxLayout* box);
  void buildSpeed(QVBoxLayout* box);
  void buildSchedule(QVBoxLayout* box);
  void buildFinder(QVBoxLayout* box);
  void buildStorage(QVBoxLayout* box);
  void buildUpdates(QVBoxLayout* box);
  void buildLog(QVBoxLayout* box);
  void buildAdvanced(QVBoxLayout* box);
  void buildServer(QVBoxLayout* box);
  void place(Slot& slot, int at, Facts facts);
  bool tickInPlace(Slot& slot, const Facts& next);

  AppModel& model_;
  SettingsViewModel view_;
  ServerFieldModel server_;
  FinderPanelModel finder_;
  QScrollArea* scroll_ = nullptr;
  QWidget* holder_ = nullptr;
  QVBoxLayout* sections_ = nullptr;
  std::vector<Slot> slots_;
  int built_ = 0;
  bool pending_ = false;
  std::vector<Subscription> watching_;
};

}  // namespace trov
