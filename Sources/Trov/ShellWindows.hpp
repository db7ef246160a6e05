#pragma once

#include <QDialog>
#include <QWidget>
#include <functional>

#include "TrovApp/Views/WindowsModel.hpp"

class QMenuBar;
class QVBoxLayout;

namespace trov {

// A window of the application (Settings, Activity): the palette's ground,
// the menu bar, and the content a window's view puts in. Tells the shell
// when it is shown and when the person closes it.
class PlaceWindow : public QWidget {
  Q_OBJECT
 public:
  PlaceWindow(Scene scene, QWidget* content, QMenuBar* menu);

  Scene scene() const { return scene_; }
  QWidget* content() const { return content_; }

  std::function<void()> onShown;
  std::function<void()> onClosed;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  Scene scene_;
  QWidget* content_;
};

// The menu-bar panel: a frameless popup under the tray icon, or an ordinary
// window where the desktop has no tray. Tells the shell when it goes away
// (a popup closes itself on a click elsewhere).
class PanelWindow : public QWidget {
  Q_OBJECT
 public:
  PanelWindow(QWidget* content, bool popup);

  bool isPopup() const { return popup_; }
  QWidget* content() const { return content_; }
  // Shows it with its top edge near `anchor` (the tray icon or the
  // pointer), kept inside the screen; a window is centred instead.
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

// A sheet over the Settings window: window-modal, on the ground colour, a
// transient child of its window (so that a window manager keeps it on top).
// Escape and the close button reach onDismissed only when the person may
// dismiss it.
class SheetDialog : public QDialog {
  Q_OBJECT
 public:
  SheetDialog(QWidget* content, bool dismissable, QWidget* window);

  std::function<void()> onDismissed;

  void reject() override;
  // Raises and focuses it over its window, once the window is on screen too:
  // without a window manager nothing else keeps a sheet shown while its
  // window is still being mapped from going under it.
  void bringForward();
  // Closes it for the shell, without reporting a dismissal.
  void takeAway();

 private:
  bool dismissable_;
  bool takingAway_ = false;
};

}  // namespace trov
