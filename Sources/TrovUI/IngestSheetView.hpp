#pragma once

#include <QWidget>

#include "TrovApp/Views/IngestSheetModel.hpp"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace trov {

class AppModel;
class FolderBrowserView;
class TextLabel;
class TrovButton;

// The three-step ingest sheet: what to take, where it goes, and the check
// before the start. It draws what IngestSheetModel says and hands every click
// to it.
class IngestSheetView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 540;

  // For pictures: draws `sheet` and `browser` once; clicks do nothing.
  IngestSheetView(const IngestSheetModel::Sheet& sheet, const FolderBrowserModel::Browser& browser,
                  QWidget* parent = nullptr);
  // Follows `model`; loads the drive when first shown.
  explicit IngestSheetView(IngestSheetModel& model, QWidget* parent = nullptr);
  ~IngestSheetView() override;

  void draw(const IngestSheetModel::Sheet& sheet);

  TrovButton* backButton() const { return back_; }
  TrovButton* forwardButton() const { return forward_; }
  FolderBrowserView* browser() const { return browser_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build(const FolderBrowserModel::Browser& browser);
  QWidget* whatPage(const IngestSheetModel::Sheet& sheet);
  QWidget* checkPage(const IngestSheetModel::Sheet& sheet);

  IngestSheetModel* model_ = nullptr;
  bool loaded_ = false;
  Subscription watching_;
  QVBoxLayout* header_ = nullptr;
  QWidget* steps_ = nullptr;
  TextLabel* title_ = nullptr;
  TextLabel* subtitle_ = nullptr;
  QVBoxLayout* content_ = nullptr;
  QWidget* what_ = nullptr;
  QScrollArea* whatScroll_ = nullptr;
  QWidget* place_ = nullptr;
  QVBoxLayout* placeColumn_ = nullptr;
  QWidget* banner_ = nullptr;
  QLabel* destination_ = nullptr;
  FolderBrowserView* browser_ = nullptr;
  QWidget* check_ = nullptr;
  QLabel* error_ = nullptr;
  TrovButton* back_ = nullptr;
  TrovButton* forward_ = nullptr;
};

// The live sheet for the shell: the drive on offer with its own model, or
// nullptr when there is none.
QWidget* ingestSheet(AppModel& model);

}  // namespace trov
