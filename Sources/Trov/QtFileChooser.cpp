#include "QtFileChooser.hpp"

#include <QAbstractItemView>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QItemSelectionModel>
#include <QListView>
#include <QPushButton>

#include "TrovUI/QtFolderChooser.hpp"

namespace trov {

namespace {

// Qt's dialog takes a selected folder as a place to open, not as a choice,
// and disables its button while only folders are selected. Here whatever
// is selected in the list is the choice, folders included; a typed name
// still goes through the dialog's own rules.
class FilesAndFoldersDialog final : public QFileDialog {
 public:
  FilesAndFoldersDialog(const QString& message, const QString& prompt) : prompt_(prompt) {
    setWindowTitle(message);
    setOption(QFileDialog::DontUseNativeDialog, true);
    setFileMode(QFileDialog::ExistingFiles);
    setLabelText(QFileDialog::Accept, prompt);
    for (auto* view : findChildren<QAbstractItemView*>())
      view->setSelectionMode(QAbstractItemView::ExtendedSelection);
    if (auto* list = findChild<QListView*>("listView"); list && list->selectionModel()) {
      connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
              [this] { keepButton(); });
    }
  }

  // What the person chose, once the dialog is accepted.
  QStringList chosen() const { return chosen_.isEmpty() ? selectedFiles() : chosen_; }

  void accept() override {
    const QStringList picked = selectedInList();
    if (picked.isEmpty()) {
      QFileDialog::accept();
      return;
    }
    chosen_ = picked;
    QDialog::accept();
  }

 private:
  QStringList selectedInList() const {
    QStringList paths;
    const auto* list = findChild<QListView*>("listView");
    if (!list || !list->selectionModel()) return paths;
    for (const QModelIndex& index : list->selectionModel()->selectedRows())
      paths << index.data(QFileSystemModel::FilePathRole).toString();
    return paths;
  }

  // Runs after the dialog's own handler, which renames and disables it.
  void keepButton() {
    auto* box = findChild<QDialogButtonBox*>("buttonBox");
    QPushButton* button = box ? box->button(QDialogButtonBox::Open) : nullptr;
    if (!button) return;
    button->setText(prompt_);
    if (!selectedInList().isEmpty()) button->setEnabled(true);
  }

  QString prompt_;
  QStringList chosen_;
};

}  // namespace

void QtFileChooser::choose(const FileChoice& choice,
                           std::function<void(std::vector<std::filesystem::path>)> chosen) {
  auto* dialog = new FilesAndFoldersDialog(QString::fromStdString(choice.message),
                                           QString::fromStdString(choice.prompt));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  fitChooser(*dialog);
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [dialog, chosen = std::move(chosen)](int result) {
                     std::vector<std::filesystem::path> paths;
                     if (result == QDialog::Accepted)
                       for (const QString& path : dialog->chosen())
                         paths.emplace_back(path.toStdString());
                     if (chosen) chosen(std::move(paths));
                   });
  dialog->open();
  dialog->raise();
  dialog->activateWindow();
}

}  // namespace trov
