/*
 * Turns a question into a message box, waits in the box's own event loop, and maps the clicked
 * button back to its place in the question's list.
 */
#include "QtQuestion.hpp"

#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <vector>

namespace trov {

std::size_t askInFront(const Question& question) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Trov"));
  box.setText(QString::fromStdString(question.message));
  box.setInformativeText(QString::fromStdString(question.informative));
  std::vector<QPushButton*> buttons;
  for (const auto& title : question.buttons)
    buttons.push_back(box.addButton(QString::fromStdString(title), buttons.empty()
                                                                       ? QMessageBox::AcceptRole
                                                                       : QMessageBox::RejectRole));
  if (!buttons.empty()) {
    box.setDefaultButton(buttons.front());
    // Escape and the close box press the last button, so of two titles they answer 1.
    box.setEscapeButton(buttons.back());
  }
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.raise();
  box.activateWindow();
  box.exec();
  for (std::size_t i = 0; i < buttons.size(); ++i)
    if (box.clickedButton() == buttons[i]) return i;
  // With no titles the answer is 0, since size() - 1 would wrap around.
  return buttons.empty() ? 0 : buttons.size() - 1;
}

}  // namespace trov
