#include "TrovDesign/Layers.hpp"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <algorithm>
#include <array>
#include <vector>

#include "TrovDesign/Palette.hpp"

namespace trov {

namespace {

constexpr double cornerRadius = 10;
constexpr int shadowReach = 18;  // how far the shadow spreads past the frame, in points

// One pass of a box blur over premultiplied pixels, along rows (`across`)
// or down columns; pixels past an edge repeat the edge's.
void boxPass(const QImage& from, QImage& to, int radius, bool across) {
  const int lines = across ? from.height() : from.width();
  const int length = across ? from.width() : from.height();
  const int window = 2 * radius + 1;
  std::vector<QRgb> line(static_cast<std::size_t>(length));
  for (int l = 0; l < lines; ++l) {
    for (int i = 0; i < length; ++i)
      line[static_cast<std::size_t>(i)] =
          across ? reinterpret_cast<const QRgb*>(from.constScanLine(l))[i]
                 : reinterpret_cast<const QRgb*>(from.constScanLine(i))[l];
    const auto at = [&](int i) {
      return line[static_cast<std::size_t>(std::clamp(i, 0, length - 1))];
    };
    std::array<int, 4> sum{};
    const auto add = [&](QRgb p, int sign) {
      sum[0] += sign * qAlpha(p);
      sum[1] += sign * qRed(p);
      sum[2] += sign * qGreen(p);
      sum[3] += sign * qBlue(p);
    };
    for (int k = -radius; k <= radius; ++k) add(at(k), 1);
    for (int i = 0; i < length; ++i) {
      const QRgb out = qRgba(sum[1] / window, sum[2] / window, sum[3] / window, sum[0] / window);
      if (across)
        reinterpret_cast<QRgb*>(to.scanLine(l))[i] = out;
      else
        reinterpret_cast<QRgb*>(to.scanLine(i))[l] = out;
      add(at(i + radius + 1), 1);
      add(at(i - radius), -1);
    }
  }
}

QPainterPath frameShape(const QRectF& box) {
  QPainterPath path;
  path.addRoundedRect(box, cornerRadius, cornerRadius);
  return path;
}

}  // namespace

QImage softened(const QImage& image, int radius) {
  if (image.isNull() || radius < 1) return image;
  QImage a = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QImage b(a.size(), QImage::Format_ARGB32_Premultiplied);
  // Three box passes each way come close to a Gaussian blur.
  const int pass = std::max(1, radius / 3);
  for (int i = 0; i < 3; ++i) {
    boxPass(a, b, pass, true);
    boxPass(b, a, pass, false);
  }
  a.setDevicePixelRatio(image.devicePixelRatio());
  return a;
}

// ---- Bordered ------------------------------------------------------------------

Bordered::Bordered(QWidget* content, QWidget* parent) : QWidget(parent), content_(content) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(1, 1, 1, 1);
  layout->setSpacing(0);
  layout->addWidget(content);
  QPalette colors = palette();
  colors.setColor(QPalette::Window, Palette::ground());
  setPalette(colors);
  setAutoFillBackground(true);
}

void Bordered::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(QPen(Palette::hairline(0.28), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
}

// ---- SheetLayer ---------------------------------------------------------------

// The sheet's own edge: its ground in a rounded shape, outlined by a hairline.
class SheetLayer::Frame : public QWidget {
 public:
  Frame(QWidget* sheet, QWidget* parent) : QWidget(parent) {
    // The frame paints the sheet's ground itself, so its corners can be
    // round; the sheet keeps its content inset well clear of them.
    ground_ = sheet->autoFillBackground() ? sheet->palette().color(sheet->backgroundRole())
                                          : Palette::ground();
    sheet->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);
    layout->addWidget(sheet);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Palette::hairline(0.22), 1));
    painter.setBrush(ground_);
    painter.drawPath(frameShape(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)));
  }

 private:
  QColor ground_;
};

SheetLayer::SheetLayer(QWidget* covered, QWidget* sheet, bool dismissable)
    : QWidget(covered->parentWidget()),
      covered_(covered),
      sheet_(sheet),
      frame_(new Frame(sheet, this)),
      dismissable_(dismissable) {
  setFocusPolicy(Qt::StrongFocus);
  // What the content showed, taken before it goes out of reach (a widget
  // out of reach draws greyed).
  const QPixmap shot = covered->grab();
  const qreal ratio = shot.devicePixelRatio();
  behind_ = QPixmap::fromImage(softened(shot.toImage(), static_cast<int>(20 * ratio)));
  behind_.setDevicePixelRatio(ratio);
  covered->setEnabled(false);
  covered->installEventFilter(this);
  if (parentWidget()) parentWidget()->installEventFilter(this);
  follow();
  raise();
}

SheetLayer::~SheetLayer() {
  if (covered_) {
    covered_->removeEventFilter(this);
    covered_->setEnabled(true);
  }
}

QSize SheetLayer::roomNeeded() const {
  const QSize sheet = frame_->sizeHint().expandedTo(frame_->minimumSizeHint());
  return {sheet.width() + 2 * side, sheet.height() + above + below};
}

bool SheetLayer::eventFilter(QObject* watched, QEvent* event) {
  const auto type = event->type();
  if ((watched == covered_ || watched == parentWidget()) &&
      (type == QEvent::Move || type == QEvent::Resize))
    follow();
  return QWidget::eventFilter(watched, event);
}

bool SheetLayer::event(QEvent* event) {
  // The frame, which no layout holds, asks its parent when the sheet's size
  // changes.
  if (event->type() == QEvent::LayoutRequest) {
    place();
    if (onRoomChanged) onRoomChanged();
  }
  return QWidget::event(event);
}

void SheetLayer::follow() {
  QWidget* window = parentWidget();
  if (!covered_ || !window) return;
  // From the content's top (under any menu bar) to the window's bottom, the
  // window's whole width: the window may be wider than its content while a
  // wide sheet shows.
  const int top = covered_->geometry().top();
  setGeometry(0, top, window->width(), std::max(0, window->height() - top));
  place();
}

void SheetLayer::place() {
  const QSize size = frame_->sizeHint().expandedTo(frame_->minimumSizeHint());
  const int width = std::min(size.width(), std::max(0, this->width() - 2 * side));
  const int height = std::min(size.height(), std::max(0, this->height() - above - below / 2));
  const QRect box((this->width() - width) / 2, above, width, height);
  if (box.size() != shadowFor_) {
    shadowFor_ = box.size();
    // The shadow is a blurred dark copy of the frame's shape.
    const qreal ratio = devicePixelRatioF();
    const QSize outer = box.size() + QSize(2 * shadowReach, 2 * shadowReach);
    QImage shape(outer * ratio, QImage::Format_ARGB32_Premultiplied);
    shape.setDevicePixelRatio(ratio);
    shape.fill(Qt::transparent);
    QPainter painter(&shape);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0));
    painter.drawPath(frameShape(QRectF(shadowReach, shadowReach, box.width(), box.height())));
    painter.end();
    shadow_ = softened(shape, static_cast<int>(shadowReach * ratio * 0.8));
  }
  frame_->setGeometry(box);
  update();
}

void SheetLayer::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), Palette::ground());
  if (covered_) painter.drawPixmap(covered_->geometry().topLeft() - pos(), behind_);
  // A veil of the ground over it, so the sheet stands out from what it covers.
  QColor veil = Palette::ground();
  veil.setAlphaF(0.5);
  painter.fillRect(rect(), veil);
  painter.setOpacity(0.28);
  painter.drawImage(frame_->geometry().topLeft() + QPoint(-shadowReach, -shadowReach + 5), shadow_);
}

void SheetLayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place();
}

void SheetLayer::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (dismissable_ && onDismissed) onDismissed();
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

void SheetLayer::mousePressEvent(QMouseEvent* event) {
  // A click beside the sheet reaches nothing under it.
  event->accept();
}

}  // namespace trov
