/*
 * Drives the permission checklist through probes whose answers each test sets, and checks the
 * state of every row, what each button does and when set up is offered. A refresh reads the probes
 * and leaves its notification question open until the test answers it, so overlapping refreshes
 * can be staged step by step. A change of network state queues a refresh of its own, which is why
 * tests run the queue until idle and then answer before they go on. The model's settings carry
 * what has to be remembered between refreshes.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "TrovApp/Permissions/SystemPermissions.hpp"
#include "TrovAppTests/App/ModelRig.hpp"

namespace trov::test {
namespace {

using S = PermissionState;

// The checklist over probes a test sets; notification answers wait until
// the test gives them.
struct PermissionsRig {
  // The probes capture this and read the fields when they are called, so a test can change login,
  // drive or readable after construction and the next refresh sees it. For the same reason the rig
  // has to stay where it was built; a copy's probes would still read the first one.
  PermissionsRig() {
    model = &rig.start();
    PermissionProbes probes{
        .notifications = [this](auto answer) { pending.push_back(answer); },
        .loginStatus = [this] { return login; },
        .registerLogin = [this]() -> std::optional<std::string> {
          // Counted before the failure check, so a refused attempt counts as well.
          ++registered;
          // A failure leaves login as it was; only success moves it to loginAfterRegistering.
          if (registerFailure) return registerFailure;
          login = loginAfterRegistering;
          return std::nullopt;
        },
        .pluggedInDrive = [this] { return drive; },
        .canRead = [this](const std::filesystem::path&) { return readable; },
        .openSettings = [this](const std::string& address) { opened.push_back(address); },
    };
    permissions = std::make_unique<SystemPermissions>(rig.queue, probes);
    permissions->setModel(model->ref());
  }
  // Refreshes and answers the notification question with `notifications`.
  void refresh(S notifications = S::on) {
    permissions->refresh({});
    answer(notifications);
  }
  // Answers every open question with the same state; with none open it does nothing. The list is
  // moved out first, so a callback that asks again adds to the emptied list and not to the one
  // being walked.
  void answer(S notifications) {
    auto waiting = std::move(pending);
    pending.clear();
    for (auto& a : waiting) a(notifications);
  }

  ModelRig rig;
  AppModel* model = nullptr;
  std::unique_ptr<SystemPermissions> permissions;
  std::vector<std::function<void(S)>> pending;
  LoginItemPolicy::Status login = LoginItemPolicy::Status::notRegistered;
  LoginItemPolicy::Status loginAfterRegistering = LoginItemPolicy::Status::enabled;
  std::optional<std::string> registerFailure;
  int registered = 0;
  std::optional<std::filesystem::path> drive;
  // Three answers: true, false, and nullopt for a drive that gives no verdict.
  std::optional<bool> readable;
  std::vector<std::string> opened;
};

TEST(SystemPermissions, NothingIsAskedBeforeTheFirstRead) {
  PermissionsRig t;
  t.model->setConnected(true);
  // Until a refresh has run, each row says checking, and neither the panel nor set up may ask for
  // anything, even when signed in.
  for (const auto p : allPermissions) EXPECT_EQ(t.permissions->state(p), S::checking);
  EXPECT_TRUE(t.permissions->panelAsks().empty());
  t.permissions->offerSetupIfNeeded();
  EXPECT_FALSE(t.model->showSetup.get());
}

TEST(SystemPermissions, RefreshTable) {
  // One row is a whole situation and the states it must lead to. Notifications are answered with
  // on throughout, so that column never varies. The value remembered stands for the drives answer
  // kept in the settings, which counts when no drive gives a verdict: with true the row says on,
  // with false off, and with nullopt whenPlugged.
  struct Row {
    const char* name;
    FinderMount::State finder;
    bool finderOn;
    std::optional<bool> network;
    LoginItemPolicy::Status login;
    std::optional<std::filesystem::path> drive;
    std::optional<bool> readable;
    std::optional<bool> remembered;
    std::map<Permission, S> expected;
    bool connected = true;
  };
  using L = LoginItemPolicy::Status;
  const std::vector<Row> rows = {
      {"all on",
       FinderMount::State::on(std::nullopt),
       true,
       true,
       L::enabled,
       "/media/CARD",
       true,
       std::nullopt,
       {{Permission::finder, S::on},
        {Permission::network, S::on},
        {Permission::notifications, S::on},
        {Permission::login, S::on},
        {Permission::drives, S::on}}},
      {"off with the switch on, nothing known",
       FinderMount::State::off(),
       true,
       std::nullopt,
       L::notRegistered,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {{Permission::finder, S::checking},
        {Permission::network, S::checking},
        {Permission::notifications, S::on},
        {Permission::login, S::notAsked},
        {Permission::drives, S::whenPlugged}}},
      // Signed out nothing is on its way: the row says off, not checking.
      {"off with the switch on, signed out",
       FinderMount::State::off(),
       true,
       true,
       L::enabled,
       std::nullopt,
       std::nullopt,
       true,
       {{Permission::finder, S::off},
        {Permission::network, S::on},
        {Permission::notifications, S::on},
        {Permission::login, S::on},
        {Permission::drives, S::on}},
       false},
      {"refused everywhere",
       FinderMount::State::needsPermission(),
       true,
       false,
       L::requiresApproval,
       "/media/CARD",
       false,
       true,
       {{Permission::finder, S::off},
        {Permission::network, S::off},
        {Permission::notifications, S::on},
        {Permission::login, S::off},
        {Permission::drives, S::off}}},
      {"off with the switch off; an unreadable drive leaves the memory in charge",
       FinderMount::State::off(),
       false,
       true,
       L::enabled,
       "/media/CARD",
       std::nullopt,
       true,
       {{Permission::finder, S::off},
        {Permission::network, S::on},
        {Permission::notifications, S::on},
        {Permission::login, S::on},
        {Permission::drives, S::on}}},
      {"working, failed",
       FinderMount::State::working(),
       true,
       true,
       L::enabled,
       std::nullopt,
       std::nullopt,
       false,
       {{Permission::finder, S::checking},
        {Permission::network, S::on},
        {Permission::notifications, S::on},
        {Permission::login, S::on},
        {Permission::drives, S::off}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PermissionsRig t;
    t.model->setConnected(row.connected);
    t.model->changeSettings([&](AppSettings& s) {
      s.finderOn = row.finderOn;
      s.drivesAllowed = row.remembered;
    });
    t.permissions->setNetworkAllowed(row.network);
    // Runs and answers whatever the changes above have queued. A refresh still open here would
    // make the one below drop out, and the states would then miss the finder, login and drive
    // values set next.
    t.rig.queue.runUntilIdle();
    t.answer(S::on);
    t.rig.finder->state.set(row.finder);
    t.login = row.login;
    t.drive = row.drive;
    t.readable = row.readable;
    t.refresh();
    EXPECT_EQ(t.permissions->states.get(), row.expected);
    // A verdict on a real drive replaces the remembered one: in "refused everywhere" the memory
    // goes from true to false. Without a verdict there is nothing to compare here.
    if (row.drive && row.readable) {
      EXPECT_EQ(t.model->settings().drivesAllowed, row.readable);
    }
  }
}

TEST(SystemPermissions, AnOverlappingRefreshIsDroppedAndTheNetworkRefreshesOnChange) {
  PermissionsRig t;
  t.permissions->refresh({});
  bool second = false;
  t.permissions->refresh([&] { second = true; });
  // The second callback runs although the first refresh still waits for its answer, and no second
  // question is asked.
  EXPECT_TRUE(second) << "returns at once";
  EXPECT_EQ(t.pending.size(), 1u);
  t.answer(S::off);
  EXPECT_EQ(t.permissions->state(Permission::notifications), S::off);

  t.permissions->setNetworkAllowed(true);
  t.permissions->setNetworkAllowed(true);
  t.rig.queue.runUntilIdle();
  // answer() emptied the list, so the one entry here comes from the network change alone.
  EXPECT_EQ(t.pending.size(), 1u) << "the same value twice refreshes once";
  t.answer(S::on);
  t.permissions->setNetworkAllowed(false);
  t.rig.queue.runUntilIdle();
  EXPECT_EQ(t.pending.size(), 1u);
  t.answer(S::on);

  // A browser that cannot look makes the row say so, not check for ever;
  // browsing that starts after all turns it on.
  t.permissions->setNetworkCannotLook();
  // Said twice before the queue runs, it still leads to a single question.
  t.permissions->setNetworkCannotLook();
  t.rig.queue.runUntilIdle();
  ASSERT_EQ(t.pending.size(), 1u);
  t.answer(S::on);
  EXPECT_EQ(t.permissions->state(Permission::network), S::unavailable);
  t.permissions->setNetworkAllowed(true);
  t.rig.queue.runUntilIdle();
  t.answer(S::on);
  EXPECT_EQ(t.permissions->state(Permission::network), S::on);
}

TEST(SystemPermissions, EachButtonDoesItsOneThing) {
  PermissionsRig t;
  t.model->setConnected(true);
  t.model->changeSettings([](AppSettings& s) { s.finderOn = false; });
  // Notifications are left at notAsked so that the first press further down requests
  // authorization.
  t.refresh(S::notAsked);
  // The first press turns the switch on and records the choice. The second finds the switch on
  // already and opens the extension settings.
  t.permissions->act(Permission::finder);
  EXPECT_TRUE(t.model->settings().finderOn);
  EXPECT_TRUE(t.model->settings().finderChosen);
  t.permissions->act(Permission::finder);
  EXPECT_EQ(t.rig.finder->extensionSettingsOpened, 1);
  // A mount that failed is tried again; signed out, the row opens where the
  // sign-in is.
  t.rig.finder->state.set(FinderMount::State::failed("Could not show the trov."));
  t.rig.queue.runUntilIdle();
  // Counted once the queue is idle, so the extra plan below can only come from the press.
  const auto plans = t.rig.finder->applied.size();
  t.permissions->act(Permission::finder);
  t.rig.queue.runUntilIdle();
  EXPECT_EQ(t.rig.finder->applied.size(), plans + 1);
  EXPECT_EQ(t.rig.finder->extensionSettingsOpened, 1);
  t.model->setConnected(false);
  // Compared with the count before the press, since windows may have been opened earlier in the
  // test.
  const int opened = t.rig.windows.settingsOpened;
  t.permissions->act(Permission::finder);
  EXPECT_EQ(t.rig.windows.settingsOpened, opened + 1);
  t.model->setConnected(true);
  t.rig.queue.runUntilIdle();
  // Signing out and in again may have queued a refresh; notAsked is given once more so the
  // notification row keeps the state the next press needs.
  t.answer(S::notAsked);

  t.permissions->act(Permission::notifications);
  EXPECT_EQ(t.rig.notifier.authorizationRequests, 1);
  // Goes straight to the settings and gives the first address in the list checked below.
  t.permissions->act(Permission::network);
  t.permissions->act(Permission::login);  // not asked: registers
  EXPECT_EQ(t.registered, 1);
  // Registering set login to enabled. This refresh lets the rows catch up, so that the next press
  // on login opens the settings and does not register again.
  t.rig.queue.runUntilIdle();
  t.answer(S::on);
  t.permissions->act(Permission::notifications);  // decided: opens the settings
  t.permissions->act(Permission::login);          // on: opens the login items
  t.permissions->act(Permission::drives);         // when plugged, no drive: nothing
  EXPECT_EQ(t.opened, (std::vector<std::string>{
                          SettingsAddress::network,
                          std::string(SettingsAddress::notificationsPrefix) + "example.trov.mac",
                          SettingsAddress::loginItems}));
  const auto lines = t.rig.logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Trov opens at login"), lines.end());
}

TEST(SystemPermissions, TheLoginItemIsOfferedOnce) {
  {
    PermissionsRig t;
    // An item that is already enabled needs no offer: nothing is registered, and loginAsked stays
    // unset.
    t.login = LoginItemPolicy::Status::enabled;
    t.permissions->openAtLoginIfNeverAsked();
    EXPECT_FALSE(t.model->settings().loginAsked);
    EXPECT_EQ(t.registered, 0);
  }
  PermissionsRig t;
  // Registration is tried but the status does not end as enabled by choice of the person, so set
  // up opens and a notice is posted. Both calls together post just one, and loginAsked stops the
  // later attempt.
  t.login = LoginItemPolicy::Status::requiresApproval;
  t.permissions->openAtLoginIfNeverAsked();
  t.permissions->sayLoginNeedsApproval();
  EXPECT_EQ(t.model->settings().loginAsked, true);
  EXPECT_TRUE(t.model->showSetup.get());
  ASSERT_EQ(t.rig.notifier.posted.size(), 1u);
  EXPECT_EQ(t.rig.notifier.posted[0].title, "Trov will not open at login");
  t.permissions->openAtLoginIfNeverAsked();
  EXPECT_EQ(t.rig.notifier.posted.size(), 1u);

  // Set up is offered for notAsked and off, never once done.
  t.model->setConnected(true);
  // Set up was opened above, so the flag is cleared by hand to see whether the offer sets it
  // again. Login still requires approval, which counts as off and is reason enough.
  t.model->showSetup.set(false);
  t.refresh();
  t.permissions->offerSetupIfNeeded();
  EXPECT_TRUE(t.model->showSetup.get());
  t.model->showSetup.set(false);
  t.model->changeSettings([](AppSettings& s) { s.setupDone = true; });
  t.permissions->offerSetupIfNeeded();
  EXPECT_FALSE(t.model->showSetup.get());
}

}  // namespace
}  // namespace trov::test
