#pragma once

#include <QWidget>

#include "TrovApp/Views/ActivityWindowModel.hpp"

class QLineEdit;
class QScrollArea;
class QToolButton;
class QVBoxLayout;

namespace trov {

class AppModel;

class TrovButton;

// The Activity window's content: a sidebar of views and kinds beside the
// search tools, the live sections and the history by day. It draws what
// ActivityWindowModel says and hands every click to it.
class ActivityWindowView : public QWidget {
  Q_OBJECT
 public:
  // Draws `window` once (for pictures); clicks do nothing.
  explicit ActivityWindowView(const ActivityWindowModel::Window& window, QWidget* parent = nullptr);
  // Follows `model`: redraws on each change, reads the history on showing
  // and every 2 s while shown.
  explicit ActivityWindowView(ActivityWindowModel& model, QWidget* parent = nullptr);
  ~ActivityWindowView() override;

  void draw(const ActivityWindowModel::Window& window);

  QLineEdit* searchField() const { return search_; }
  QToolButton* rangeMenu() const { return range_; }
  TrovButton* copyButton() const { return copy_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  // The frame built once: the sidebar's place, the tools, the list's place
  // and the foot.
  void build();
  void buildTools(QVBoxLayout* mainColumn);
  QWidget* buildSearchBox();
  QWidget* buildRangeMenu();
  void buildFoot(QVBoxLayout* mainColumn);
  QWidget* sidebar(const ActivityWindowModel::Window& window);
  QWidget* list(const ActivityWindowModel::Window& window);

  ActivityWindowModel* model_ = nullptr;
  Subscription watching_;
  QVBoxLayout* sideHolder_ = nullptr;
  QWidget* side_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QLineEdit* search_ = nullptr;
  QToolButton* clear_ = nullptr;
  QToolButton* range_ = nullptr;
  TrovButton* copy_ = nullptr;
};

// The live window for the shell: the view with its own model, which goes
// with it.
QWidget* activityWindow(AppModel& model);

}  // namespace trov
