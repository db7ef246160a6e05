/*
 * Opens Qt's file dialog without blocking and reports the outcome through a callback: the chooser
 * returns once the dialog is up, and the finished signal later delivers the chosen path or
 * nothing.
 */
#include "TrovUI/QtFolderChooser.hpp"

#include <QFileDialog>
#include <QHeaderView>
#include <QTreeView>
#include <algorithm>

namespace trov {

void fitChooser(QFileDialog& dialog) {
  // Only ever grows the dialog: 640 by 400 becomes 780 by 480, while 900 by 600 stays as it is.
  dialog.resize(std::max(dialog.width(), 780), std::max(dialog.height(), 480));
  auto* list = dialog.findChild<QTreeView*>(QStringLiteral("treeView"));
  // The list is looked up by Qt's internal object name; without it only the size is set.
  if (!list) return;
  QHeaderView* header = list->header();
  header->setStretchLastSection(false);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  for (int column = 1; column < header->count(); ++column)
    header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
}

FolderChooser qtFolderChooser() {
  return [](const FolderQuestion& question,
            std::function<void(std::optional<std::filesystem::path>)> answer) {
    auto* dialog = new QFileDialog(nullptr, QString::fromStdString(question.message),
                                   QString::fromStdString(question.startIn.string()));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    // Has to come before fitChooser(), whose list exists only in Qt's own dialog.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(question.prompt));
    fitChooser(*dialog);
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, answer = std::move(answer)](int result) {
                       // Stays empty on a cancel, so that is answered too.
                       std::optional<std::filesystem::path> chosen;
                       const QStringList picked = dialog->selectedFiles();
                       if (result == QDialog::Accepted && !picked.isEmpty())
                         chosen = std::filesystem::path(picked.front().toStdString());
                       if (answer) answer(chosen);
                     });
    dialog->open();
    dialog->raise();
    dialog->activateWindow();
  };
}

}  // namespace trov
