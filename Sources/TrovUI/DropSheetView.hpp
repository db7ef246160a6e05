#pragma once

#include <QWidget>
#include <memory>

#include "TrovApp/Views/DropSheetModel.hpp"

class QLabel;
class QLineEdit;
class QHBoxLayout;
class QVBoxLayout;

namespace trov {

class AppModel;
class TextLabel;
class FolderBrowserView;
class TrovButton;

// "Where should this go?": the folder browser, the tags and the switches
// over "Not now" and "Put in the trov". It draws what DropSheetModel says and
// hands every click to it.
class DropSheetView : public QWidget {
  Q_OBJECT
 public:
  static constexpr int width = 540;

  // For pictures: draws `sheet` and `browser` once; clicks do nothing.
  DropSheetView(const DropSheetModel::Sheet& sheet, const FolderBrowserModel::Browser& browser,
                QWidget* parent = nullptr);
  // Follows `model`.
  explicit DropSheetView(DropSheetModel& model, QWidget* parent = nullptr);
  ~DropSheetView() override;

  void draw(const DropSheetModel::Sheet& sheet);

  FolderBrowserView* browser() const { return browser_; }
  QLineEdit* tagField() const { return tagField_; }
  TrovButton* notNow() const { return notNow_; }
  TrovButton* put() const { return put_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void build(const FolderBrowserModel::Browser& browser);

  DropSheetModel* model_ = nullptr;
  Subscription watching_;
  TextLabel* summary_ = nullptr;
  TextLabel* source_ = nullptr;
  FolderBrowserView* browser_ = nullptr;
  QWidget* tags_ = nullptr;
  QVBoxLayout* tagsColumn_ = nullptr;
  QHBoxLayout* chips_ = nullptr;
  QWidget* suggestions_ = nullptr;
  QLineEdit* tagField_ = nullptr;
  QVBoxLayout* toggles_ = nullptr;
  QWidget* toggleRows_ = nullptr;
  TrovButton* notNow_ = nullptr;
  TrovButton* put_ = nullptr;
};

// The live sheet for the shell: the drop on screen with its own model, or
// nullptr when there is none.
QWidget* dropSheet(AppModel& model);

}  // namespace trov
