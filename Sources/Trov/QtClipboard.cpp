/*
 * Puts UTF-8 text on Qt's application clipboard; the answer is true every time.
 */
#include "QtClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace trov {

bool QtClipboard::setText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  return true;
}

}  // namespace trov
