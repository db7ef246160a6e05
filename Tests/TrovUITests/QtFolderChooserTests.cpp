// The folder chooser as a person meets it: Qt's own dialog (not the
// desktop's), offscreen, answered with the keyboard and its buttons.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <optional>
#include <vector>

#include "QtTestApp.hpp"
#include "Support/TempDir.hpp"
#include "TrovUI/QtFolderChooser.hpp"

using namespace trov;
namespace fs = std::filesystem;

namespace {

// Opens the chooser on two fake drives and records each answer. The dialog stays null when no
// modal file dialog came up, so tests check it before calling button(), which uses it unchecked.
struct Asked {
  Asked() {
    test::qtApp();
    fs::create_directories(drives / "CARD_A" / "DCIM");
    fs::create_directories(drives / "Other");
    // The call has to return while the dialog is still open, because the next statement finds it
    // as the active modal widget. The callback captures this, so the fixture must stay where it is
    // until the dialog has gone.
    qtFolderChooser()(
        {.message = "Choose the card to bring in", .prompt = "Bring In", .startIn = drives.path()},
        [this](std::optional<fs::path> folder) { answers.push_back(folder); });
    dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    guard = dialog;
  }
  // Closes a dialog that a failed assertion left open; once Qt has destroyed it, the guard is null
  // and the delete does nothing.
  ~Asked() { delete guard.data(); }

  QPushButton* button(QDialogButtonBox::ButtonRole role) const {
    for (auto* b : dialog->findChild<QDialogButtonBox*>()->buttons())
      if (dialog->findChild<QDialogButtonBox*>()->buttonRole(b) == role)
        return qobject_cast<QPushButton*>(b);
    return nullptr;
  }

  // Whether the dialog went away once its deferred deletion ran.
  bool gone() {
    // deleteLater() only posts an event, and no event loop runs here to deliver it, so it is sent
    // by hand.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return guard.isNull();
  }

  test::TempDir drives;
  std::vector<std::optional<fs::path>> answers;
  QFileDialog* dialog = nullptr;
  // Turns null when the dialog is destroyed, whereas the plain pointer above would dangle.
  QPointer<QFileDialog> guard;
};

}  // namespace

TEST(QtFolderChooser, OpensQtsOwnDialogOnTheQuestionAndAnswersTheFolderTyped) {
  Asked asked;
  ASSERT_NE(asked.dialog, nullptr) << "no modal file dialog opened";
  EXPECT_TRUE(asked.dialog->testOption(QFileDialog::DontUseNativeDialog));
  EXPECT_TRUE(asked.dialog->isVisible());
  EXPECT_EQ(asked.dialog->fileMode(), QFileDialog::Directory);
  EXPECT_EQ(asked.dialog->windowTitle(), "Choose the card to bring in");
  EXPECT_EQ(fs::path(asked.dialog->directory().absolutePath().toStdString()), asked.drives.path());
  auto* accept = asked.button(QDialogButtonBox::AcceptRole);
  ASSERT_NE(accept, nullptr);
  EXPECT_EQ(accept->text(), "Bring In");

  auto* name = asked.dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_NE(name, nullptr);
  // A bare name is taken relative to the folder shown, so the expected answer is CARD_A inside
  // drives.
  QTest::keyClicks(name, "CARD_A");
  EXPECT_TRUE(asked.answers.empty()) << "answered before the person accepted";
  QTest::mouseClick(accept, Qt::LeftButton);

  ASSERT_EQ(asked.answers.size(), 1u);
  ASSERT_TRUE(asked.answers[0].has_value());
  EXPECT_EQ(*asked.answers[0], asked.drives.path() / "CARD_A");
  EXPECT_TRUE(asked.gone());
}

TEST(QtFolderChooser, CancelAndEscapeAnswerNoFolder) {
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    // A new fixture for each pass, so the single answer counted below belongs to this way of
    // cancelling.
    Asked asked;
    ASSERT_NE(asked.dialog, nullptr);
    // A folder picked first does not turn a cancel into an answer.
    QTest::keyClicks(asked.dialog->findChild<QLineEdit*>("fileNameEdit"), "Other");
    if (escape) {
      QTest::keyClick(asked.dialog, Qt::Key_Escape);
    } else {
      auto* cancel = asked.button(QDialogButtonBox::RejectRole);
      ASSERT_NE(cancel, nullptr);
      QTest::mouseClick(cancel, Qt::LeftButton);
    }
    ASSERT_EQ(asked.answers.size(), 1u);
    EXPECT_FALSE(asked.answers[0].has_value());
    EXPECT_TRUE(asked.gone());
  }
}
