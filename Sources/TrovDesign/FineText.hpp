#pragma once

#include <QFont>
#include <QLabel>
#include <QSize>
#include <QString>
#include <optional>

class QPainter;
class QRect;

namespace trov {

// Qt loads a font at a whole number of pixels: asked for 12.5 it draws and
// measures 13. FineText lays the text out with the font Qt loads and scales
// the result by the size asked for over the size loaded; the glyphs are drawn
// from the font's outlines at the asked size, so a half size keeps its size.
class FineText {
 public:
  // Nothing when the font loads at the size it asks for.
  static std::optional<FineText> of(const QFont& font);

  // The asked size over the loaded one.
  double scale() const { return scale_; }
  double width(const QString& text) const;
  double height() const;
  double lineSpacing() const;
  // Cut to `width` pixels with an ellipsis where `mode` puts it.
  QString elided(const QString& text, Qt::TextElideMode mode, int width) const;
  // The room of the text on one line (wrapWidth 0) or wrapped at word
  // boundaries to `wrapWidth` pixels, whole pixels rounded up.
  QSize size(const QString& text, int wrapWidth) const;
  // Draws in the painter's pen, placed in `box` by `alignment`.
  void draw(QPainter& painter, const QRect& box, Qt::Alignment alignment, const QString& text,
            bool wrap) const;

 private:
  FineText(QFont loaded, double scale);

  QFont font_;  // the font laid out with, its spacing made to scale back
  double scale_;
};

// A label that keeps a fractional type size: it measures and draws its plain
// text through FineText where its font needs it, and is a QLabel otherwise.
class FineLabel : public QLabel {
  Q_OBJECT
 public:
  explicit FineLabel(QWidget* parent = nullptr);

  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  // The width of `text` on one line and `text` cut to `width`, at the size
  // the font asks for.
  int textWidth(const QString& text) const;
  QString elidedText(const QString& text, Qt::TextElideMode mode, int width) const;
  int lineSpacing() const;
};

}  // namespace trov
