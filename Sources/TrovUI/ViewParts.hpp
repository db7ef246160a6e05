#pragma once

#include <QBoxLayout>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>
#include <functional>
#include <string>

#include "TrovApp/Views/Tone.hpp"
#include "TrovUI/Controls.hpp"

class QFrame;

namespace trov {

QColor colour(Tone tone);
QString qs(const std::string& text);

// How a text sits in its place: wrapping over lines, or on one line cut in
// the middle (addresses, names, paths) or at the end.
enum class Fit { wrap, middle, end };

// A text in a font and colour. `width` is the room a one-line text is cut to.
class TextLabel : public QLabel {
  Q_OBJECT
 public:
  TextLabel(const QString& text, const QFont& font, const QColor& color, Fit fit = Fit::wrap,
            int width = 0, QWidget* parent = nullptr);
  QString fullText() const { return full_; }

 private:
  QString full_;
};

// A button of a style whose click runs `action`.
TrovButton* actionButton(const QString& title, ButtonStyle style, std::function<void()> action,
                         bool enabled = true);

// A one-pixel line across, in the hairline colour.
QFrame* divider();

// Lays `widgets` side by side (a row) or one above the other (a column).
QHBoxLayout* row(int spacing);
QVBoxLayout* column(int spacing);

}  // namespace trov
