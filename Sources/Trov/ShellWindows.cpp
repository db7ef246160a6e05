/*
 * Provides the top-level windows that hold the shell's views: a titled window, the panel and a
 * modal sheet. Each puts one content widget into a layout without margins, on the palette's ground
 * colour. The windows know nothing of the models; they report through callbacks that may be empty,
 * which the shell fills in.
 */
#include "ShellWindows.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "TrovDesign/Palette.hpp"

namespace trov {

namespace {

void onGround(QWidget& widget) {
  QPalette colors = widget.palette();
  colors.setColor(QPalette::Window, Palette::ground());
  colors.setColor(QPalette::WindowText, Palette::ink());
  widget.setPalette(colors);
  widget.setAutoFillBackground(true);
}

QVBoxLayout* holding(QWidget& window, QWidget* content) {
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The layout makes the window the content's parent, so the content is deleted with it.
  layout->addWidget(content);
  return layout;
}

}  // namespace

PlaceWindow::PlaceWindow(Scene scene, QWidget* content, QMenuBar* menu)
    : scene_(scene), content_(content) {
  const SceneSpec spec = sceneSpec(scene);
  setWindowTitle(QString::fromStdString(spec.title));
  onGround(*this);
  QVBoxLayout* layout = holding(*this, content_);
  if (menu) layout->setMenuBar(menu);
  // A scene without both sizes keeps the size its content asks for.
  if (spec.width > 0 && spec.height > 0) resize(spec.width, spec.height);
}

void PlaceWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (onShown) onShown();
}

void PlaceWindow::closeEvent(QCloseEvent* event) {
  // Accepting hides the window without deleting it, so it can be shown again. Qt hides it after
  // this handler, so onClosed runs while it is still visible.
  event->accept();
  if (onClosed) onClosed();
}

PanelWindow::PanelWindow(QWidget* content, bool popup) : content_(content), popup_(popup) {
  const SceneSpec spec = sceneSpec(Scene::menuBarPanel);
  setWindowFlags(popup ? (Qt::Popup | Qt::FramelessWindowHint) : Qt::Window);
  setWindowTitle(QString::fromStdString(spec.title));
  onGround(*this);
  holding(*this, content_);
  setFixedWidth(spec.width);
}

QPoint PanelWindow::popupPosition(const QPoint& anchor, const QSize& size, const QRect& screen) {
  constexpr int gap = 4;
  // Below the anchor when it sits in the upper half of the screen (a top
  // bar), above it otherwise (a bottom bar).
  int y = anchor.y() < screen.center().y() ? anchor.y() + gap : anchor.y() - gap - size.height();
  int x = anchor.x() - size.width() / 2;
  // With a screen 1920 wide, a panel 400 wide and an anchor at x 1800, x starts at 1600 and is
  // held to 1520. The inner max keeps the bounds in order when the panel is larger than the
  // screen; it then starts at the left or top edge.
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
  return {x, y};
}

void PanelWindow::showNear(const QPoint& anchor) {
  // First, since the placing below uses the size.
  adjustSize();
  const QScreen* screen = QGuiApplication::screenAt(anchor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  if (popup_)
    move(popupPosition(anchor, size(), area));
  else if (!isVisible())
    move(area.center() - QPoint(width() / 2, height() / 2));
  show();
  raise();
  activateWindow();
}

void PanelWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Reported on hiding, so that a hide() from the shell and a popup closed by a click elsewhere
  // both arrive here.
  if (onClosed) onClosed();
}

SheetDialog::SheetDialog(QWidget* content, bool dismissable, QWidget* window)
    : QDialog(window), dismissable_(dismissable) {
  setWindowModality(Qt::WindowModal);
  onGround(*this);
  holding(*this, content);
  // Made now so that the window handle exists to be told its parent.
  winId();
  if (window && window->window()->windowHandle())
    windowHandle()->setTransientParent(window->window()->windowHandle());
}

void SheetDialog::bringForward() {
  const auto forward = [this] {
    if (!isVisible()) return;
    raise();
    activateWindow();
  };
  forward();
  // Once more after the event loop has turned: the window under it may be
  // mapped only after this sheet (it was being shown when the sheet opened).
  QTimer::singleShot(0, this, forward);
}

void SheetDialog::reject() {
  // Escape and the window's close button also come through reject(). takeAway() raises this flag
  // to get past a sheet that cannot be dismissed, and to skip onDismissed, which is meant for the
  // person's own dismissal.
  if (takingAway_) {
    QDialog::reject();
    return;
  }
  if (!dismissable_) return;
  QDialog::reject();
  if (onDismissed) onDismissed();
}

void SheetDialog::takeAway() {
  takingAway_ = true;
  reject();
  takingAway_ = false;
}

}  // namespace trov
