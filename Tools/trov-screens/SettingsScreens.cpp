// The Settings window, its panels and its sheets in fixed states. The
// window and the sheets read the application model: they draw over the
// tests' model, with fakes for every port.

#include <QApplication>

#include "Screens.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovUI/ConnectSheetView.hpp"
#include "TrovUI/PermissionViews.hpp"
#include "TrovUI/SettingsPanels.hpp"
#include "TrovUI/SettingsView.hpp"

namespace trov::screens {

// Work on one side can cause work on the other: a queued job changes the model, the views post
// events, and those may queue more jobs. Four rounds let such a chain run on; the count is fixed,
// so a longer chain needs more.
void settle(test::ModelRig& rig) {
  for (int i = 0; i < 4; ++i) {
    rig.queue.runUntilIdle();
    QApplication::processEvents();
    // processEvents() does not deliver deferred deletes, so widgets dropped with deleteLater()
    // would otherwise linger in the picture.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

namespace {

using State = PermissionState;

// A check that succeeded: a time and a person, with no problem set. signIn() answers with the same
// person, so the panel examples and the full window agree.
ServerCheck answered() {
  WhoAmI who;
  who.email = "sam@examplefilms.com";
  return ServerCheck{.ms = 86, .who = who};
}

UpdateFeed feed() {
  // The parse result is dereferenced unchecked, so the literal must stay a version that parses.
  return UpdateFeed{.version = *TrovVersion::parse("1.5.0"),
                    .url = {},
                    .bytes = 0,
                    .sha256 = {},
                    .minOS = {},
                    .date = {}};
}

// Start the rig before calling this, since rig.model is dereferenced. The faked answer goes in
// before setConnected(), so a check started by connecting already finds it.
void signIn(test::ModelRig& rig) {
  rig.api->onWhoami = [](std::stop_token) { return *answered().who; };
  AppModel& model = *rig.model;
  model.setConnected(true);
  model.changeSettings([](AppSettings& s) {
    s.email = "sam@examplefilms.com";
    s.clientName = "Example Films";
    s.deviceName = "Sam's ThinkPad";
    s.finderOn = true;
    // Three of the five folders that tops() offers, so the list shows chosen and unchosen rows,
    // and one of the chosen lies in the archive.
    s.finderFolders = std::vector<std::string>{"Jobs", "Office", "Old jobs"};
    s.limitOn = true;
    s.limitMBps = 12.5;
  });
}

// Answers inside the call itself, so the folder list needs no wait of its own. The entries cover a
// folder with no area as well as one in each of the two named areas.
FinderPanelModel::Fetch tops() {
  return [](FinderPanelModel::Answer answer) {
    answer({{.name = "Jobs"},
            {.name = "Office"},
            {.name = "Shared with clients"},
            {.name = "Old jobs", .area = "archive"},
            {.name = "Cold storage", .area = "fridge"}},
           nullptr);
  };
}

// The whole column of the window, every section in view.
QImage column(test::ModelRig& rig, SettingsView& view) {
  view.show();
  // The check has to end first; settle() then carries its result into the view before the picture
  // is taken.
  rig.waitForCheck();
  settle(rig);
  // Draws the content inside the scroll area and not the view, so the height follows the sections
  // instead of the window.
  QImage image = grab(view.scrolled());
  view.hide();
  return image;
}

Registration signedOut("settings-signed-out", [] {
  test::ModelRig rig;
  rig.start();
  // Declared after the rig, so the view is destroyed before the model it refers to. The other
  // pictures here keep the same order.
  SettingsView view(*rig.model, tops());
  return column(rig, view);
});

Registration signedIn("settings-signed-in", [] {
  test::ModelRig rig;
  auto& model = rig.start();
  signIn(rig);
  // The fakes' states are set before the view is made, so it starts out with them. The five
  // permissions cover four different states, with `on` used twice.
  rig.permissions->states.set({{Permission::finder, State::on},
                               {Permission::network, State::off},
                               {Permission::notifications, State::notAsked},
                               {Permission::login, State::on},
                               {Permission::drives, State::whenPlugged}});
  rig.finder->state.set(FinderMount::State::on("/home/sam/Trov"));
  rig.finder->held.set(FinderMount::Held{.bytes = 1'840'000'000, .files = 214});
  rig.updater->published.set(Updater::Available{feed()});
  // The message is put straight on the model; no files are freed to produce it.
  model.lastFreed.set(
      "Freed 1.2 GB. 3 files the file manager was still sending stay on this computer.");
  SettingsView view(model, tops());
  return column(rig, view);
});

// The window as it opens: 520 by 640, scrolled to the top.
Registration window("settings-window", [] {
  test::ModelRig rig;
  auto& model = rig.start();
  signIn(rig);
  rig.finder->state.set(FinderMount::State::on("/home/sam/Trov"));
  SettingsView view(model, tops());
  view.show();
  rig.waitForCheck();
  settle(rig);
  // Takes the view itself, where column() takes its scrolled content, so sections beyond the
  // scroll area's edge stay out of the picture.
  QImage image = grab(view);
  view.hide();
  return image;
});

// No rig is needed here: each panel is built from a shape computed from plain values, so a new
// example takes only another add() call.
Registration server("settings-server-panel", [] {
  Board board("Server panel");
  const std::string address = "https://trov.examplefilms.com";
  // One node with just its name filled in; only the connected example passes it, the others give
  // an empty list.
  std::vector<LANNode> nodes(1);
  nodes[0].name = "Studio node";
  const auto add = [&](const QString& caption, const ServerPanelModel::Shape& shape) {
    board.row(caption);
    auto* panel = serverPanel(shape);
    // A fixed width makes texts wrap at the same place in each example, so the panels can be
    // compared down the board.
    panel->setFixedWidth(460);
    board.add(panel);
  };
  add("no check yet", ServerPanelModel::shape(std::nullopt, ServerSource::builtIn, {}, address));
  add("connected, from --server, node near",
      ServerPanelModel::shape(answered(), ServerSource::argument, nodes, address));
  // `asked` is false because no request went out, which keeps this apart from the next example,
  // where a request ran for 3001 ms and then failed.
  ServerCheck unasked{
      .problem = "Not connected to a trov. Connect with a code from Settings in the portal.",
      .asked = false};
  add("signed out, nothing asked",
      ServerPanelModel::shape(unasked, ServerSource::builtIn, {}, address));
  ServerCheck failed{.ms = 3001, .problem = "The trov did not answer in time."};
  add("cannot reach",
      ServerPanelModel::shape(failed, ServerSource::environment, {}, "trov.local:8765"));
  return board.image();
});

Registration finder("settings-finder-panel", [] {
  Board board("In the file manager");
  // Nothing is clicked in a picture, but the panel takes a full set of actions, so each one is an
  // empty function. `none` outlives the panels' drawing, as board.image() runs before it goes out
  // of scope.
  const FinderPanelActions none{.setSwitch = [](bool) {},
                                .setShown = [](const std::string&, bool) {},
                                .showEverything = [] {},
                                .openInFinder = [] {},
                                .openExtensionSettings = [] {}};
  using Kind = FinderMount::State::Kind;
  using List = FinderPanelModel::List;
  const auto add = [&](const QString& caption, const FinderPanelModel::Shape& shape) {
    board.row(caption);
    auto* panel = finderPanel(shape, none);
    panel->setFixedWidth(460);
    board.add(panel);
  };
  // Fields left out of a shape keep their defaults, so each example names only what sets it apart.
  add("switch off, signed out", {.state = Kind::off});
  add("fetching the folders", {.switchOn = true,
                               .switchEnabled = true,
                               .picker = true,
                               .list = List::loading,
                               .state = Kind::working});
  add("no folders, needs permission", {.switchOn = true,
                                       .switchEnabled = true,
                                       .picker = true,
                                       .list = List::none,
                                       .state = Kind::needsPermission});
  // The fullest case: two rows shown and two not, one with the archive flag and chip, one with a
  // chip alone, and both the disconnected and the held line present.
  add("on, disconnected, held",
      {.switchOn = true,
       .switchEnabled = true,
       .picker = true,
       .showEverything = true,
       .list = List::folders,
       .rows = {{.name = "Jobs", .shown = true},
                {.name = "Office", .shown = false},
                {.name = "Old jobs", .shown = true, .chip = "Archive", .archive = true},
                {.name = "Cold storage", .shown = false, .chip = "Fridge"}},
       .state = Kind::on,
       .disconnected = "Disconnected: The trov is not answering.",
       .held = "1 file downloaded, 2 MB"});
  add("failed", {.switchOn = true,
                 .switchEnabled = true,
                 .state = Kind::failed,
                 .failure = "The file manager could not add the trov: the mount point is busy."});
  return board.image();
});

// What the panel shows depends on state and role together. Idle is therefore drawn for a managed
// copy and for one that updates itself, and Available for one that updates itself and one that
// only tells.
Registration updates("settings-updates-panel", [] {
  Board board("Updates");
  using U = Updater;
  const auto add = [&](const QString& caption, const U::State& state, const UpdateRole& role) {
    board.row(caption);
    auto* panel = updatesPanel(
        SettingsViewModel::updates(state, role), true, [](bool) {}, [] {});
    panel->setFixedWidth(460);
    board.add(panel);
  };
  add("managed", U::Idle{}, UpdateRole::stepsAside(std::string(UpdateEligibility::managedReason)));
  add("updates itself, idle", U::Idle{}, UpdateRole::updates());
  add("available", U::Available{feed()}, UpdateRole::updates());
  add("tells only, available", U::Available{feed()}, UpdateRole::tellsOnly("a package"));
  add("downloading", U::Fetching{0.429}, UpdateRole::updates());
  add("problem", U::Problem{"The update's signature does not match."}, UpdateRole::updates());
  return board.image();
});

// Eight cases are drawn in both forms, sixteen rows in all: the compact ones first at 460 wide,
// then the full ones at 416.
Registration rows("settings-permission-rows", [] {
  Board board("Permission rows");
  const auto act = [](Permission) {};
  const auto add = [&](const QString& caption, Permission p, State state, bool compact,
                       bool failed = false) {
    board.row(caption);
    // `failed` fills two parameters of row(), so the failed mount example sets both and the rest
    // leave both false.
    auto* row = permissionRow(PermissionRowModel::row(p, state, failed, compact, failed), act);
    row->setFixedWidth(compact ? 460 : 416);
    board.add(row);
  };
  for (const bool compact : {true, false}) {
    const QString form = compact ? "compact " : "full ";
    add(form + "on", Permission::network, State::on, compact);
    add(form + "checking", Permission::notifications, State::checking, compact);
    add(form + "when plugged", Permission::drives, State::whenPlugged, compact);
    add(form + "not asked (login)", Permission::login, State::notAsked, compact);
    // This row and the next share permission and state; only `failed` differs, which shows the
    // effect of that flag alone.
    add(form + "off (Finder, switch off)", Permission::finder, State::off, compact);
    add(form + "off (file manager, the mount failed)", Permission::finder, State::off, compact,
        true);
    add(form + "off", Permission::network, State::off, compact);
    add(form + "discovery not running", Permission::network, State::unavailable, compact);
  }
  return board.image();
});

Registration setup("setup-sheet", [] {
  test::ModelRig rig;
  auto& model = rig.start();
  signIn(rig);
  rig.permissions->states.set({{Permission::finder, State::on},
                               {Permission::network, State::notAsked},
                               {Permission::notifications, State::off},
                               {Permission::login, State::notAsked},
                               {Permission::drives, State::whenPlugged}});
  SetupSheet sheet(model);
  // grab() handles Qt events but does not run the rig's queue, so queued model work has to finish
  // here first. It also shows the sheet itself, so no show() is needed.
  settle(rig);
  return grab(sheet);
});

// Shared frame of the sign-in pictures. `arrange` runs once the sheet is shown and may change the
// sheet's own state or the model; redraw() and settle() follow, so those changes reach the
// picture. Both references it receives are valid only during the call.
QImage signInSheet(const std::function<void(test::ModelRig&, ConnectSheetView&)>& arrange) {
  test::ModelRig rig;
  auto& model = rig.start();
  model.changeSettings([](AppSettings& s) { s.deviceName = "Sam's ThinkPad"; });
  ConnectSheetView sheet(model);
  sheet.show();
  arrange(rig, sheet);
  sheet.redraw();
  settle(rig);
  QImage image = grab(sheet);
  sheet.hide();
  return image;
}

// Nothing is arranged, so this is the sheet in the state it opens in.
Registration browser("signin-browser",
                     [] { return signInSheet([](test::ModelRig&, ConnectSheetView&) {}); });

Registration code("signin-code", [] {
  return signInSheet([](test::ModelRig& rig, ConnectSheetView& sheet) {
    sheet.sheet().useCode = true;
    // Without the dash this is seven characters, one short of the eight the error text asks for.
    // The error is set on the model directly, so no connection is attempted.
    sheet.sheet().type("abcd-123");
    rig.model->connectError.set("Codes are 8 letters and numbers.");
  });
});

Registration connecting("signin-code-connecting", [] {
  return signInSheet([](test::ModelRig& rig, ConnectSheetView& sheet) {
    sheet.sheet().useCode = true;
    sheet.sheet().type("ABCD1234");
    // Switched on by hand with no request behind it, so no answer can arrive and end the state
    // before the picture is taken. The code has its full eight characters.
    rig.model->connecting.set(true);
  });
});

Registration waiting("signin-waiting", [] {
  return signInSheet([](test::ModelRig& rig, ConnectSheetView&) {
    rig.model->changeSettings([](AppSettings& s) {
      // Far longer than the other addresses used here, to show how the sheet copes when the
      // address does not fit easily.
      s.serverURL = "https://a-very-long-service-address.trov.examplefilms.com/device/sign-in";
    });
    // Puts the model in the waiting state directly, without starting a sign-in.
    rig.model->signIn.set(AppModel::SignInState::waiting());
  });
});

Registration refused("signin-refused", [] {
  return signInSheet([](test::ModelRig& rig, ConnectSheetView&) {
    // The refusal is likewise set directly. The server address stays at the rig's own, unlike in
    // the waiting picture.
    rig.model->signIn.set(AppModel::SignInState::refused());
  });
});

}  // namespace

}  // namespace trov::screens
