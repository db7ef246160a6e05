#pragma once

#include <QApplication>
#include <QImage>
#include <QWidget>

namespace trov::test {

// The one QApplication of a test process: offscreen (unless the test set a
// platform), with a runtime folder of its own (mode 0700), made on first use.
QApplication& qtApp();

// The widget laid out at its size and drawn at scale 1 on transparency, for
// probing pixels.
QImage render(QWidget& widget);

// Whether two colours agree channel by channel within `slack` (of 255).
bool near(const QColor& a, const QColor& b, int slack = 3);

}  // namespace trov::test
