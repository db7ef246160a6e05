#pragma once

#include <QWidget>
#include <functional>
#include <vector>

#include "TrovApp/Views/IngestDoneModel.hpp"

namespace trov {

class AppModel;
class TrovButton;

// The sheet that says how a drive ingest ended. It draws what
// IngestDoneModel says; each button runs its action.
class IngestDoneView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 480;

  IngestDoneView(const IngestDoneModel::Sheet& sheet,
                 std::function<void(IngestDoneModel::Action)> act = {}, QWidget* parent = nullptr);

  TrovButton* button(IngestDoneModel::Action action) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::vector<std::pair<IngestDoneModel::Action, TrovButton*>> buttons_;
  TrovButton* primary_ = nullptr;
};

// The live sheet for the shell: the outcome on show, drawn afresh when the
// drive comes or goes; nullptr when there is none.
QWidget* ingestDoneSheet(AppModel& model);

}  // namespace trov
