#pragma once

#include <QWidget>

#include "TrovApp/Views/FolderBrowserModel.hpp"

class QLineEdit;
class QVBoxLayout;
class QHBoxLayout;

namespace trov {

class TrovButton;

// The folder picker the drop and ingest sheets embed: the trail of crumbs,
// the folders of the place on a card of fixed height, and the new-folder
// row. It draws what FolderBrowserModel says and hands clicks to it.
class FolderBrowserView : public QWidget {
  Q_OBJECT
 public:
  // `model` may be null (pictures): then it only draws `browser`.
  FolderBrowserView(FolderBrowserModel* model, const FolderBrowserModel::Browser& browser,
                    int height, bool prominent, QWidget* parent = nullptr);
  ~FolderBrowserView() override;

  void draw(const FolderBrowserModel::Browser& browser);

  QLineEdit* nameField() const { return name_; }
  TrovButton* makeButton() const { return make_; }
  QWidget* listing() const { return listing_; }

 private:
  FolderBrowserModel* model_;
  bool prominent_;
  Subscription watching_;
  QWidget* trail_ = nullptr;
  QVBoxLayout* trailHolder_ = nullptr;
  QVBoxLayout* cardColumn_ = nullptr;
  QWidget* listing_ = nullptr;
  QLineEdit* name_ = nullptr;
  TrovButton* make_ = nullptr;
};

}  // namespace trov
