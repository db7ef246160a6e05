// The windows' wiring, driven offscreen: a control reaches the right model
// operation, Return and the buttons act, and the views follow the model.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "../TrovAppTests/App/ModelRig.hpp"
#include "QtTestApp.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovDesign/Controls.hpp"
#include "TrovUI/ConnectSheetView.hpp"
#include "TrovUI/MenuBarPanelView.hpp"
#include "TrovUI/PermissionViews.hpp"
#include "TrovUI/SettingsView.hpp"

using namespace trov;

namespace {

// Lets the views redraw and drops what they replaced.
void settle(test::ModelRig& rig) {
  // A single pass is not enough, as work done in one step may queue more for another. Deferred
  // deletes are sent by hand because processEvents() does not deliver them outside a running event
  // loop; left waiting, replaced widgets would still turn up in findChildren().
  for (int i = 0; i < 3; ++i) {
    rig.queue.runUntilIdle();
    QApplication::processEvents();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

// Matches the whole title and skips hidden buttons, so a title that changes with state ("Connect",
// "Connecting") also tells which state is drawn. Gives nullptr when nothing matches; a caller that
// goes straight on to isEnabled() relies on the button being there.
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
  // A fatal assertion leaves only the function it stands in: a missing button fails the test here,
  // but the caller's next lines still run.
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
  // The field drops the hyphen and raises the letters, so seven keys leave the six characters
  // "ABCD12". The "3" typed below makes seven, still one short of a code.
  QTest::keyClicks(code, "abcd-12");
  EXPECT_EQ(code->text(), "ABCD12");
  EXPECT_FALSE(button(sheet, "Connect")->isEnabled());
  QTest::keyClicks(code, "3");

  // Return while a claim runs starts no second one: the model's own check
  // of a short code would speak at once if it were asked.
  model.connecting.set(true);
  settle(rig);
  EXPECT_EQ(button(sheet, "Connecting")->isEnabled(), false);
  // Looked up again after each settle, since a redraw may have replaced the field and left the old
  // pointer dangling.
  code = sheet.findChild<QLineEdit*>("code");
  ASSERT_TRUE(code->hasFocus());  // a redraw keeps the field being typed in
  QTest::keyClick(code, Qt::Key_Return);
  // The code is one character short here, so a Return that got through to the model would have
  // left its message in connectError.
  EXPECT_EQ(model.connectError.get(), std::nullopt);

  model.connecting.set(false);
  settle(rig);
  code = sheet.findChild<QLineEdit*>("code");
  // The same key on the same seven characters, now with no claim running: this time the model is
  // asked and answers with its error, which shows that the silence above came from the running
  // claim.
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
  // The state is set straight on the model, so no browser sign-in has to run to get a refusal on
  // screen.
  model.signIn.set(AppModel::SignInState::refused());
  settle(rig);
  EXPECT_TRUE(showsText(sheet, "Not signed in."));
  click(button(sheet, "Use a code instead"));
  settle(rig);
  // Going over to the code form also clears the refusal, so "Not signed in." does not linger in
  // the model behind the new form.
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
  // The second argument stands in for the folder listing: it answers at once, within the call,
  // with no folders and no error.
  SettingsView view(model, [](FinderPanelModel::Answer answer) { answer({}, nullptr); });
  view.show();
  settle(rig);

  // Finds the server field by what it holds, the stored address. That works only while nothing
  // else has been typed, so the test calls it once and keeps the pointer.
  const auto field = [&] {
    for (auto* edit : view.findChildren<QLineEdit*>())
      if (edit->text() == QString::fromStdString(model.settings().serverURL)) return edit;
    return static_cast<QLineEdit*>(nullptr);
  };
  const QString hint = "Not a web address. Press Return on one starting https://";
  QLineEdit* edit = field();
  ASSERT_NE(edit, nullptr);
  edit->selectAll();
  // An address without a scheme is refused on Return. The hint is checked with no settle in
  // between, so it has to appear within the key press itself, and the next typed character has to
  // take it away just as directly.
  QTest::keyClicks(edit, "trov.example.org");
  QTest::keyClick(edit, Qt::Key_Return);
  EXPECT_TRUE(showsText(view, hint));
  QTest::keyClicks(edit, "x");
  EXPECT_FALSE(showsText(view, hint));

  edit->selectAll();
  // The spaces around the address are trimmed before it is stored, and a scheme in capitals is
  // accepted and kept as typed, not lowered.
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
  // Signed out: files cannot be added and the ThisMacPanel is not built at all, rather than
  // hidden, as findChildren() would find a hidden one too.
  EXPECT_FALSE(button(view, "Add Files or Folders\u2026")->isEnabled());
  EXPECT_TRUE(view.findChildren<ThisMacPanel*>().isEmpty());
  click(button(view, "Sign in"));
  EXPECT_TRUE(model.showConnect.get());

  model.setConnected(true);
  // A running check renames the button as well as disabling it, so each state is looked up under
  // its own title.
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
  // Counted once after both clicks, so the two buttons together must have opened exactly one thing
  // in the workspace.
  EXPECT_EQ(rig.workspace.opened.size(), 1u);
}

TEST(SetupSheetWiring, LaterAndDoneBothFinishTheSetUp) {
  test::qtApp();
  // Each title gets a rig of its own, because the first press stores setupDone and would leave
  // nothing for the second to prove.
  for (const QString title : {"Later", "Done"}) {
    test::ModelRig rig;
    auto& model = rig.start();
    model.showSetup.set(true);
    // Back from the desktop's settings, the sheet reads the checklist again
    // on top of what the model itself does.
    int before = rig.permissions->refreshes;
    rig.events.fire(AppEvents::Kind::didBecomeActive);
    // Measured before the sheet exists, so this is the model's share alone. If the model refreshes
    // once per event, the same event with the sheet open must count two.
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
  MenuBarPanelModel panel(menuBarPanelPorts(model));
  MenuBarPanelActions actions(menuBarPanelActionPorts(model, windows));
  MenuBarPanelView view(panel, actions);
  windows.openPanel();
  view.show();
  settle(rig);

  EXPECT_FALSE(button(view, "Open in Files")->isEnabled());
  // Both the wish (finderOn) and the mount's state are turned off, so the panel offers to show the
  // folder again instead of opening it.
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

  // The click before closed the panel, so it is opened again; otherwise the check that Settings
  // closes it would pass without any effect of the button.
  windows.openPanel();
  click(button(view, "Settings"));
  EXPECT_FALSE(windows.shown.get().panel);
  EXPECT_TRUE(windows.shown.get().settings);
}

// A change redraws only the section it touches, where it stands: a folder
// unticked in "Folders to show", the re-sync after it and every later change
// leave the scroll position, the other sections and a field being typed in
// alone.
TEST(SettingsWiring, ATickAndTheChangesAfterItKeepTheScrollAndTheOtherSections) {
  test::qtApp();
  test::ModelRig rig;
  // The trov answers: a failed check would be tried again within the two
  // seconds below and rightly redraw the server's section.
  rig.api->onWhoami = [](std::stop_token) { return test::sam(); };
  auto& model = rig.start();
  model.setConnected(true);
  rig.finder->state.set(FinderMount::State::on("/run/trov"));
  std::vector<TrovFolder> tops;
  for (int i = 0; i < 12; ++i) tops.push_back({"Folder " + std::to_string(i)});
  // Answers at once with the twelve folders. The lambda holds `tops` by reference, so the list has
  // to outlive the view.
  SettingsView view(model, [&](FinderPanelModel::Answer answer) { answer(tops, nullptr); });
  view.show();
  settle(rig);

  auto* scroll = view.findChild<QScrollArea*>();
  ASSERT_NE(scroll, nullptr);
  QCheckBox* tick = nullptr;
  for (auto* box : view.findChildren<QCheckBox*>())
    if (box->accessibleName() == "Folder 7") tick = box;
  ASSERT_NE(tick, nullptr);
  scroll->ensureWidgetVisible(tick);
  const int scrolledTo = scroll->verticalScrollBar()->value();
  // At zero the later comparisons would prove little, since a view thrown back to the top would
  // also read zero.
  ASSERT_GT(scrolledTo, 0);
  QLineEdit* server = nullptr;
  for (auto* edit : view.findChildren<QLineEdit*>())
    if (edit->text() == QString::fromStdString(model.settings().serverURL)) server = edit;
  ASSERT_NE(server, nullptr);
  // Typed without Return, so the text lives only in the widget and a rebuilt field would lose it.
  QTest::keyClicks(server, "/half-typed");
  // A QPointer turns null when its widget is destroyed, so these tell a section that was kept from
  // one rebuilt to look the same.
  const QPointer<QWidget> thisMac = view.findChild<ThisMacPanel*>();
  const QPointer<QLineEdit> typing = server;
  const QPointer<QCheckBox> ticked = tick;
  const int built = view.sectionsBuilt();

  click(tick);
  settle(rig);
  rig.queue.advance(std::chrono::seconds(2));  // the re-sync after the ticks
  // The mount state from the start and the other two values just read back are set again: updates
  // that carry nothing new must not rebuild a section.
  rig.finder->state.set(FinderMount::State::on("/run/trov"));
  model.cacheReport.set(model.cacheReport.get());
  rig.permissions->states.set(rig.permissions->states.get());
  settle(rig);

  // Twelve folders less the unticked one leaves eleven. If no choice were stored, value_or would
  // give an empty list and the check would fail with 0.
  EXPECT_EQ(model.settings().finderFolders.value_or(std::vector<std::string>{}).size(), 11u);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolledTo);
  EXPECT_EQ(view.sectionsBuilt(), built);
  ASSERT_TRUE(ticked && typing && thisMac);
  EXPECT_FALSE(ticked->isChecked());
  EXPECT_TRUE(button(view, "Show everything") != nullptr);
  EXPECT_TRUE(typing->text().endsWith("/half-typed"));

  // A change a section shows rebuilds that section alone.
  model.changeSettings([](AppSettings& s) { s.limitOn = true; });
  settle(rig);
  EXPECT_EQ(view.sectionsBuilt(), built + 1);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), scrolledTo);
  EXPECT_TRUE(thisMac && typing);
}

// The meter outlives the redraws while something is sent, so a new fraction
// slides from the one on screen; the panel shrinks when a section goes.
TEST(PanelWiring, TheMeterSlidesAcrossRedrawsAndThePanelShrinksWithItsSections) {
  test::qtApp();
  MenuBarPanelModel::Panel panel;
  panel.title = "Acme";
  panel.stateLine = "Sending 2 files";
  panel.sending = MenuBarPanelModel::Sending{.fraction = 0.2};
  panel.problems.push_back({SyncOp::make(SyncOp::Kind::upload, "a.mov", 10, Date{}), "arrow.up",
                            "a.mov", "The trov said no."});
  // Drawn from a plain Panel value with no actions behind it, so the test alone decides when a
  // redraw happens and what changed.
  MenuBarPanelView view(panel, nullptr);
  view.show();
  QApplication::processEvents();
  Meter* meter = view.findChild<Meter*>();
  ASSERT_NE(meter, nullptr);
  EXPECT_DOUBLE_EQ(meter->shownFraction(), 0.2);
  const int tall = view.height();

  panel.sending->fraction = 0.6;
  panel.problems.clear();
  view.draw(panel);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_EQ(view.findChildren<Meter*>().size(), 1);
  // The same object, not merely one meter again: a new one would have no earlier fraction to slide
  // from.
  EXPECT_EQ(view.findChild<Meter*>(), meter);
  EXPECT_EQ(meter->animation().state(), QAbstractAnimation::Running);
  EXPECT_LT(meter->shownFraction(), 0.6);
  // Jumps the animation to its end instead of waiting, so the outcome does not hang on the
  // machine's speed.
  meter->animation().setCurrentTime(Meter::animationMs);
  EXPECT_DOUBLE_EQ(meter->shownFraction(), 0.6);
  EXPECT_LT(view.height(), tall);

  panel.sending.reset();
  view.draw(panel);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(view.findChildren<Meter*>().isEmpty());
}
