#include "QtClipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace trov {

void QtClipboard::setText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
}

}  // namespace trov
