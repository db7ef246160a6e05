/*
 * Makes the process's single QApplication on first use, and lets tests draw widgets into images
 * and compare colours.
 */
#include "QtTestApp.hpp"

#include <QLayout>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Support/TempDir.hpp"

namespace trov::test {

QApplication& qtApp() {
  static TempDir runtime;
  // Static because QApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "TrovUITests";
  static char* argv[] = {name, nullptr};
  // Never destroyed: at exit Qt's own globals may already be gone, and a
  // QApplication torn down after them crashes the process.
  static QApplication* app = [] {
    std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return new QApplication(argc, argv);
  }();
  return *app;
}

QImage render(QWidget& widget) {
  qtApp();
  widget.ensurePolished();
  if (widget.layout()) widget.layout()->activate();
  // A widget that nobody sized takes its size hint; an explicit size is kept.
  if (widget.size().isEmpty() || !widget.testAttribute(Qt::WA_Resized)) widget.adjustSize();
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // DrawChildren alone leaves out the window background, so unpainted pixels stay transparent.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// With slack 3, channel values 100 and 103 agree but 100 and 104 do not.
bool near(const QColor& a, const QColor& b, int slack) {
  return std::abs(a.red() - b.red()) <= slack && std::abs(a.green() - b.green()) <= slack &&
         std::abs(a.blue() - b.blue()) <= slack && std::abs(a.alpha() - b.alpha()) <= slack;
}

}  // namespace trov::test
