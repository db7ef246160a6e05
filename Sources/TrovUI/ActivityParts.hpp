#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QVBoxLayout>
#include <memory>
#include <optional>
#include <utility>

#include "TrovDesign/ViewParts.hpp"

class QBoxLayout;
class QScrollArea;

namespace trov {

// A plain button over a whole row: its label is whatever widgets its layout
// holds (they take no clicks of their own), on an optional rounded fill.
class RowButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit RowButton(QBoxLayout* content, QWidget* parent = nullptr);

  void setFill(std::optional<QColor> fill, double radius = 0);
  // A one-pixel line of this colour along the bottom edge.
  void setBottomLine(std::optional<QColor> line);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void childEvent(QChildEvent* event) override;

 private:
  std::optional<QColor> fill_;
  double radius_ = 0;
  std::optional<QColor> line_;
};

// A word-wrapped text cut to at most `lines` lines.
class LinesLabel : public FineLabel {
  Q_OBJECT
 public:
  LinesLabel(const QString& text, const QFont& font, const QColor& color, int lines,
             QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 private:
  int lines_;
};

// A switch with its label before it: a capsule track, moss when on, with a
// white knob.
class SwitchToggle : public QAbstractButton {
  Q_OBJECT
 public:
  SwitchToggle(const QString& label, const QFont& font, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// A vertical scroll area with no frame and no background of its own, so that
// the card under it shows; `content` scrolls in it.
QScrollArea* clearScroll(QWidget* content);

// A view with the model it draws, for the shell: the model is made before
// the view and goes after it.
template <class Model, class View>
class ModelPlace : public QWidget {
 public:
  template <class... Args>
  explicit ModelPlace(Args&&... args)
      : model_(std::make_unique<Model>(std::forward<Args>(args)...)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new View(*model_);
    layout->addWidget(view_);
  }
  ~ModelPlace() override { delete view_; }

 private:
  std::unique_ptr<Model> model_;
  View* view_;
};

// Fills a widget's background with a colour.
void paintGround(QWidget& widget, const QColor& color);

}  // namespace trov
