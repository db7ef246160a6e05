#include "TrovUI/QtFolderChooser.hpp"

#include <QFileDialog>

namespace trov {

FolderChooser qtFolderChooser() {
  return [](const FolderQuestion& question,
            std::function<void(std::optional<std::filesystem::path>)> answer) {
    auto* dialog = new QFileDialog(nullptr, QString::fromStdString(question.message),
                                   QString::fromStdString(question.startIn.string()));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(question.prompt));
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, answer = std::move(answer)](int result) {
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
