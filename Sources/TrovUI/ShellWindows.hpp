#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "TrovApp/Views/WindowsModel.hpp"

class QMenuBar;
class QVBoxLayout;

namespace trov {

class SheetLayer;

// A window of the application (Settings, Activity): the palette's ground,
// the menu bar, and the content a window's view puts in, with a sheet over
// that content when the shell shows one. Tells the shell when it is shown
// and when the person closes it.
class PlaceWindow : public QWidget {
  Q_OBJECT
 public:
  PlaceWindow(Scene scene, QWidget* content);

  Scene scene() const { return scene_; }
  QWidget* content() const { return content_; }
  void setMenu(QMenuBar* menu);

  // Shows `sheet` over the content, taking away any sheet shown before; the
  // window grows while the sheet needs more room than the content has.
  // `dismissed` runs when the person dismisses it (Escape), which only a
  // dismissable sheet allows.
  void showSheet(QWidget* sheet, bool dismissable, std::function<void()> dismissed);
  // Takes the sheet away without reporting a dismissal.
  void takeSheet();
  QWidget* sheet() const;

  std::function<void()> onShown;
  std::function<void()> onClosed;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void makeRoom();

  Scene scene_;
  QWidget* content_;
  QVBoxLayout* layout_;
  QPointer<SheetLayer> layer_;
  std::optional<QSize> sizeBefore_;  // the window's size before a sheet made it grow
};

// The menu-bar panel: a frameless popup with a hairline edge under the tray
// icon, or an ordinary window where the desktop has no tray. Tells the shell
// when it goes away (a popup closes itself on a click elsewhere).
class PanelWindow : public QWidget {
  Q_OBJECT
 public:
  PanelWindow(QWidget* content, bool popup);

  bool isPopup() const { return popup_; }
  QWidget* content() const { return content_; }
  // Shows it with its top edge at `anchor` (the middle of the tray's lower
  // edge, or of its upper edge for a tray along the bottom), kept inside the
  // screen; a window is centred instead.
  void showNear(const QPoint& anchor);
  // Where a popup of `size` goes for an anchor, inside `screen`.
  static QPoint popupPosition(const QPoint& anchor, const QSize& size, const QRect& screen);

  std::function<void()> onClosed;

 protected:
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* content_;
  bool popup_;
};

}  // namespace trov
