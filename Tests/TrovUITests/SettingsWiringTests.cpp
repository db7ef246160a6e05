// The windows' wiring, driven offscreen: a control reaches the right model
// operation, Return and the buttons act, and the views follow the model.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "../TrovAppTests/App/ModelRig.hpp"
#include "QtTestApp.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovUI/ConnectSheetView.hpp"
#include "TrovUI/MenuBarPanelView.hpp"
#include "TrovUI/PermissionViews.hpp"
#include "TrovUI/SettingsView.hpp"

using namespace trov;

namespace {

// Lets the views redraw and drops what they replaced.
void settle(test::ModelRig& rig) {
  for (int i = 0; i < 3; ++i) {
    rig.queue.runUntilIdle();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

QAbstractButton* button(QWidget& root, const QString& title) {
  for (auto* found : root.findChildren<QAbstractButton*>())
    if (found->text() == title && found->isVisible()) return found;
  return nullptr;
}

bool showsText(QWidget& root, const QString& text) {
  for (auto* label : root.findChildren<QLabel*>())
    if (label->isVisible() && label->text() == text) return true;
  return false;
}

void click(QAbstractButton* target) {
  ASSERT_NE(target, nullptr);
  QTest::mouseClick(target, Qt::LeftButton);
}

}  // namespace

TEST(SignInSheetWiring, TheCodeFieldCleansEnablesConnectAndReturnAsksOnce) {
  test::qtApp();
  test::ModelRig rig;
  auto& model = rig.start();
  ConnectSheetView sheet(model);
  sheet.show();
  settle(rig);
  click(button(sheet, "Use a code instead"));
  settle(rig);

  auto* code = sheet.findChild<QLineEdit*>("code");
  ASSERT_NE(code, nullptr);
  code->setFocus();
  QTest::keyClicks(code, "abcd-12");
  EXPECT_EQ(code->text(), "ABCD12");
  EXPECT_FALSE(button(sheet, "Connect")->isEnabled());
  QTest::keyClicks(code, "3");

  // Return while a claim runs starts no second one: the model's own check
  // of a short code would speak at once if it were asked.
  model.connecting.set(true);
  settle(rig);
  EXPECT_EQ(button(sheet, "Connecting")->isEnabled(), false);
  code = sheet.findChild<QLineEdit*>("code");
  ASSERT_TRUE(code->hasFocus());  // a redraw keeps the field being typed in
  QTest::keyClick(code, Qt::Key_Return);
  EXPECT_EQ(model.connectError.get(), std::nullopt);

  model.connecting.set(false);
  settle(rig);
  code = sheet.findChild<QLineEdit*>("code");
  QTest::keyClick(code, Qt::Key_Return);
  settle(rig);
  EXPECT_EQ(model.connectError.get(), "Codes are 8 letters and numbers.");
  EXPECT_TRUE(showsText(sheet, "Codes are 8 letters and numbers."));

  // Back to the browser: the problem goes.
  click(button(sheet, "Sign in in the browser instead"));
  settle(rig);
  EXPECT_EQ(model.connectError.get(), std::nullopt);
  EXPECT_NE(button(sheet, "Sign in"), nullptr);
}

TEST(SignInSheetWiring, TheFormFollowsTheBrowserSignIn) {
  test::qtApp();
  test::ModelRig rig;
  auto& model = rig.start();
  ConnectSheetView sheet(model);
  sheet.show();
  model.signIn.set(AppModel::SignInState::refused());
  settle(rig);
  EXPECT_TRUE(showsText(sheet, "Not signed in."));
  click(button(sheet, "Use a code instead"));
  settle(rig);
  EXPECT_EQ(model.signIn.get(), AppModel::SignInState::idle());
  EXPECT_NE(sheet.findChild<QLineEdit*>("code"), nullptr);

  auto* name = sheet.findChild<QLineEdit*>("deviceName");
  ASSERT_NE(name, nullptr);
  name->selectAll();
  QTest::keyClick(name, Qt::Key_Backspace);
  EXPECT_EQ(model.settings().deviceName, "");  // stored as typed, empty too
}

TEST(SettingsWiring, ServerFieldSavesOnReturnAndTheHintFollowsTheText) {
  test::qtApp();
  test::ModelRig rig;
  auto& model = rig.start();
  SettingsView view(model, [](FinderPanelModel::Answer answer) { answer({}, nullptr); });
  view.show();
  settle(rig);

  const auto field = [&] {
    for (auto* edit : view.findChildren<QLineEdit*>())
      if (edit->text() == QString::fromStdString(model.settings().serverURL)) return edit;
    return static_cast<QLineEdit*>(nullptr);
  };
  const QString hint = "Not a web address. Press Return on one starting https://";
  QLineEdit* edit = field();
  ASSERT_NE(edit, nullptr);
  edit->selectAll();
  QTest::keyClicks(edit, "trov.example.org");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_TRUE(showsText(view, hint));
  QTest::keyClicks(edit, "x");
  EXPECT_FALSE(showsText(view, hint));

  edit->selectAll();
  QTest::keyClicks(edit, "  HTTP://trov.example.org  ");
  QTest::keyClick(edit, Qt::Key_Return);
  settle(rig);
  EXPECT_EQ(model.settings().serverURL, "HTTP://trov.example.org");

  click(button(view, "Default"));
  settle(rig);
  EXPECT_EQ(model.settings().serverURL, std::string(AppSettings::builtInServer));
}

TEST(SettingsWiring, SectionsFollowTheModelAndButtonsReachIt) {
  test::qtApp();
  test::ModelRig rig;
  auto& model = rig.start();
  SettingsView view(model, [](FinderPanelModel::Answer answer) { answer({}, nullptr); });
  view.show();
  settle(rig);
  EXPECT_FALSE(button(view, "Add Files or Folders\u2026")->isEnabled());
  EXPECT_TRUE(view.findChildren<ThisMacPanel*>().isEmpty());
  click(button(view, "Sign in"));
  EXPECT_TRUE(model.showConnect.get());

  model.setConnected(true);
  model.checkingServer.set(true);
  settle(rig);
  EXPECT_EQ(view.findChildren<ThisMacPanel*>().size(), 1);
  EXPECT_FALSE(button(view, "Checking")->isEnabled());
  model.checkingServer.set(false);
  settle(rig);
  EXPECT_TRUE(button(view, "Check again")->isEnabled());

  // A permission row's button asks the checklist.
  rig.permissions->states.set({{Permission::network, PermissionState::off}});
  settle(rig);
  click(button(view, "Open Settings"));
  EXPECT_EQ(rig.permissions->acted, std::vector<Permission>{Permission::network});

  click(button(view, "Free up space"));
  click(button(view, "Open the log"));
  EXPECT_EQ(rig.workspace.opened.size(), 1u);
}

TEST(SetupSheetWiring, LaterAndDoneBothFinishTheSetUp) {
  test::qtApp();
  for (const QString title : {"Later", "Done"}) {
    test::ModelRig rig;
    auto& model = rig.start();
    model.showSetup.set(true);
    // Back from the desktop's settings, the sheet reads the checklist again
    // on top of what the model itself does.
    int before = rig.permissions->refreshes;
    rig.events.fire(AppEvents::Kind::didBecomeActive);
    const int byTheModel = rig.permissions->refreshes - before;
    SetupSheet sheet(model);
    sheet.show();
    settle(rig);
    before = rig.permissions->refreshes;
    rig.events.fire(AppEvents::Kind::didBecomeActive);
    EXPECT_EQ(rig.permissions->refreshes - before, byTheModel + 1);
    click(button(sheet, title));
    EXPECT_FALSE(model.showSetup.get()) << title.toStdString();
    EXPECT_EQ(model.settings().setupDone, std::optional<bool>(true));
  }
}

TEST(PanelWiring, ButtonsThatLeaveCloseThePanelFirst) {
  test::qtApp();
  test::ModelRig rig;
  auto& model = rig.start();
  model.setConnected(true);
  WindowsModel windows;
  MenuBarPanelModel panel(model);
  MenuBarPanelActions actions(model, windows);
  MenuBarPanelView view(panel, actions);
  windows.openPanel();
  view.show();
  settle(rig);

  EXPECT_FALSE(button(view, "Open in Files")->isEnabled());
  model.changeSettings([](AppSettings& s) { s.finderOn = false; });
  rig.finder->state.set(FinderMount::State::off());
  settle(rig);
  click(button(view, "Show in the file manager"));  // stays open
  EXPECT_TRUE(model.settings().finderOn);
  EXPECT_TRUE(windows.shown.get().panel);

  rig.finder->state.set(FinderMount::State::on("/run/trov"));
  settle(rig);
  click(button(view, "Open in Files"));
  EXPECT_FALSE(windows.shown.get().panel);
  EXPECT_EQ(rig.finder->revealed, 1);

  windows.openPanel();
  click(button(view, "Settings"));
  EXPECT_FALSE(windows.shown.get().panel);
  EXPECT_TRUE(windows.shown.get().settings);
}
