#include "TrovUI/ShellWindows.hpp"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPalette>
#include <QScreen>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>

#include "TrovDesign/Layers.hpp"
#include "TrovDesign/Palette.hpp"
#include "TrovDesign/ViewParts.hpp"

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
  layout->addWidget(content);
  return layout;
}

}  // namespace

PlaceWindow::PlaceWindow(Scene scene, QWidget* content) : scene_(scene), content_(content) {
  const SceneSpec spec = sceneSpec(scene);
  setWindowTitle(QString::fromStdString(spec.title));
  onGround(*this);
  layout_ = holding(*this, content_);
  // Content of a fixed size stays in the middle of a window grown for a sheet.
  if (content_->maximumWidth() < QWIDGETSIZE_MAX)
    layout_->setAlignment(content_, Qt::AlignHCenter | Qt::AlignTop);
  if (spec.width > 0 && spec.height > 0) resize(spec.width, spec.height);
}

void PlaceWindow::setMenu(QMenuBar* menu) {
  layout_->setMenuBar(menu);
}

void PlaceWindow::showSheet(QWidget* sheet, bool dismissable, std::function<void()> dismissed) {
  takeSheet();
  // The content is laid out before it is drawn behind the sheet.
  layout_->activate();
  auto* layer = new SheetLayer(content_, sheet, dismissable);
  layer->onDismissed = std::move(dismissed);
  layer->onRoomChanged = [this] { makeRoom(); };
  layer_ = layer;
  makeRoom();
  layer->show();
  layer->setFocus(Qt::OtherFocusReason);
}

void PlaceWindow::takeSheet() {
  if (!layer_) return;
  SheetLayer* layer = layer_;
  layer_ = nullptr;
  layer->hide();
  layer->deleteLater();
  if (sizeBefore_) {
    resize(*sizeBefore_);
    sizeBefore_.reset();
  }
}

QWidget* PlaceWindow::sheet() const {
  return layer_ ? layer_->sheet() : nullptr;
}

void PlaceWindow::makeRoom() {
  if (!layer_) return;
  const QSize room = layer_->roomNeeded();
  const int top = content_->geometry().top();
  const QSize wanted(std::max(width(), room.width()), std::max(height(), top + room.height()));
  if (wanted == size()) return;
  if (!sizeBefore_) sizeBefore_ = size();
  resize(wanted);
}

void PlaceWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (onShown) onShown();
}

void PlaceWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  if (onClosed) onClosed();
}

PanelWindow::PanelWindow(QWidget* content, bool popup) : content_(content), popup_(popup) {
  const SceneSpec spec = sceneSpec(Scene::menuBarPanel);
  setWindowFlags(popup ? (Qt::Popup | Qt::FramelessWindowHint) : Qt::Window);
  setWindowTitle(QString::fromStdString(spec.title));
  onGround(*this);
  // A popup has no frame of its own: it gets a hairline edge around the
  // panel, which keeps its width.
  QVBoxLayout* layout = holding(*this, popup ? new Bordered(content_) : content_);
  setFixedWidth(spec.width + (popup ? 2 : 0));
  // As tall as what it holds: it shrinks with it as it grows with it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
}

QPoint PanelWindow::popupPosition(const QPoint& anchor, const QSize& size, const QRect& screen) {
  // Below the anchor when it sits in the upper half of the screen (a top
  // bar), above it otherwise (a bottom bar).
  int y = anchor.y() < screen.center().y() ? anchor.y() : anchor.y() - size.height();
  int x = anchor.x() - size.width() / 2;
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - size.width()));
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - size.height()));
  return {x, y};
}

void PanelWindow::showNear(const QPoint& anchor) {
  // What changed inside while it was hidden is laid out before it is sized
  // and placed.
  settleLayouts(*this);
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
  if (onClosed) onClosed();
}

}  // namespace trov
