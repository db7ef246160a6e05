// The menu-bar panel in fixed states.

#include "Screens.hpp"
#include "TrovApp/Views/WindowsModel.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovDesign/Layers.hpp"
#include "TrovUI/MenuBarPanelView.hpp"
#include "TrovUI/ShellWindows.hpp"

namespace trov::screens {

namespace {

using Model = MenuBarPanelModel;

// Registers pictures of the menu-bar panel. Most take signedIn(), change a copy and let draw()
// compute the model and grab the view; popup() instead runs a live model in a rig and draws the
// real panel window. In the first kind the job, the totals and the sync operations are set side by
// side and not worked out from one another, so they have to be kept in agreement by hand.
SyncOp operation(SyncOp::Kind kind, const std::string& path, SyncOp::State state,
                 std::optional<std::string> reason = std::nullopt) {
  SyncOp op = SyncOp::make(kind, path, 0, Date{});
  op.state = state;
  op.reason = std::move(reason);
  return op;
}

ActivityEntry entry(Date at, std::string text, std::string kind, std::optional<std::string> place) {
  ActivityEntry e;
  e.at = at;
  e.text = std::move(text);
  e.kind = std::move(kind);
  e.place = std::move(place);
  return e;
}

// As the tray's popup shows it: in its hairline edge.
QImage draw(const Model::Inputs& in) {
  Bordered popup(new MenuBarPanelView(Model::compute(in), nullptr));
  return grab(popup);
}

Model::Inputs signedIn() {
  Model::Inputs in;
  in.connected = true;
  in.clientName = "Example Films";
  in.finderOn = true;
  in.finder = FinderMount::State::on("/home/sam/Trov");
  in.version = "Trov 1.4.2";
  // The time is the real one, but each entry is dated back from it, so the ages of 2 minutes, 1
  // hour and 3 hours are the same on each run.
  in.now = std::chrono::system_clock::now();
  in.activity = {
      entry(in.now - std::chrono::minutes(2), "Put 12 files in Shoot", "put", "Jobs \u203A Shoot"),
      entry(in.now - std::chrono::hours(1), "Made a link to Grade v3.mov", "link",
            "Jobs \u203A Grade"),
      entry(in.now - std::chrono::hours(3),
            "Moved Call sheet for the second shoot day, final and signed by everyone on the "
            "crew.pdf to "
            "Paperwork",
            "move", std::nullopt),
  };
  return in;
}

Registration idle("panel-idle", [] { return draw(signedIn()); });

Registration signedOut("panel-signed-out", [] {
  // Turning off the connection alone would leave the name, the activity and the mounted folder
  // from signedIn() in place, so each is cleared as well.
  Model::Inputs in = signedIn();
  in.connected = false;
  in.clientName = "";
  in.activity.clear();
  in.finder = FinderMount::State::off();
  return draw(in);
});

Registration busy("panel-sending-problems-decisions", [] {
  Model::Inputs in = signedIn();
  in.finder = FinderMount::State::off();
  in.finderOn = false;
  in.panelAsks = {Permission::network};
  TransferJob job{.id = Uuid::random(), .title = "Shoot", .destination = "Jobs/Shoot"};
  for (int i = 0; i < 6; ++i) {
    TransferItem item{
        .id = Uuid::random(),
        .relativePath = "A00" + std::to_string(i) + "_C00" + std::to_string(i) + "_0412XY.mov"};
    // The first four of the six files are in conflict, which has to match the filesConflict of 4
    // in the totals below.
    if (i < 4) item.state = ItemState::conflict;
    job.items.push_back(item);
  }
  in.job = job;
  // The time left follows from the other figures: 3.4 GB less 1.2 GB is 2.2 GB, and at 12.5 MB a
  // second that takes 176 seconds. Change one and the rest should follow.
  in.overall = {.bytesTotal = 3'400'000'000,
                .bytesDone = 1'200'000'000,
                .filesTotal = 6,
                .filesFailed = 1,
                .filesConflict = 4,
                .rate = 12'500'000,
                .secondsLeft = 176};
  std::vector<SyncOp> ops;
  // The first is an upload with a reason, and the other three are renames without one, so problems
  // are drawn both with and without an explanation. The two waiting operations added afterwards
  // share one reason.
  for (int i = 0; i < 4; ++i)
    ops.push_back(operation(
        i ? SyncOp::Kind::rename : SyncOp::Kind::upload,
        "Jobs/Edit/cut-" + std::to_string(i) + ".prproj", SyncOp::State::problem,
        i == 0 ? std::optional<std::string>("The trov refused this name.") : std::nullopt));
  ops.push_back(operation(SyncOp::Kind::upload, "Jobs/Shoot/a.mov", SyncOp::State::waiting,
                          "Waiting for the internet."));
  ops.push_back(operation(SyncOp::Kind::upload, "Jobs/Shoot/b.mov", SyncOp::State::waiting,
                          "Waiting for the internet."));
  in.sync = SyncSummary(ops);
  in.updateReady = true;
  return draw(in);
});

Registration ingest("panel-ingest-paused", [] {
  Model::Inputs in = signedIn();
  TransferJob job{.id = Uuid::random(), .title = "CARD A", .destination = ""};
  // The ingest details are what set this job apart from the plain transfers in the other pictures;
  // its destination is left empty.
  job.ingest = IngestInfo{.drive = "CARD A"};
  job.isPaused = true;
  for (int i = 0; i < 40; ++i) {
    TransferItem item{.id = Uuid::random(), .relativePath = "DCIM/" + std::to_string(i) + ".jpg"};
    // Items 0 to 11 are verified, which matches the filesVerified of 12 below. By files that is 30
    // % of 40, while by bytes 2.5 of 4 GB is 62.5 %, so the picture tells which of the two a
    // figure is based on.
    if (i < 12) item.state = ItemState::verified;
    job.items.push_back(item);
  }
  in.job = job;
  in.overall = {.bytesTotal = 4'000'000'000,
                .bytesDone = 2'500'000'000,
                .filesTotal = 40,
                .filesVerified = 12};
  return draw(in);
});

// Nothing of the queue can be saved: the queue is held and the reason
// needs a look.
Registration unsaved("panel-queue-not-saved", [] {
  Model::Inputs in = signedIn();
  TransferJob job{.id = Uuid::random(), .title = "Shoot", .destination = "Jobs/Shoot"};
  for (int i = 0; i < 5; ++i)
    job.items.push_back(
        {.id = Uuid::random(), .relativePath = "clip" + std::to_string(i) + ".mov"});
  in.job = job;
  // The file total matches the five items made above. Neither the bytes done nor the verified
  // files are set, as nothing has been sent while the queue is held.
  in.overall = {.bytesTotal = 500'000'000, .filesTotal = 5};
  in.hold = "Waiting until the queue can be saved";
  in.saveProblem = "/home/sam/.local/share/Trov/queue.json is a folder, not a file";
  return draw(in);
});

// The tray's popup itself, following the model, drawn at the size it has.
// Signed in with two asks it is tall; disconnected while hidden and shown
// again, it fits what it holds then, with no room above or below.
QImage popup(bool shrunk) {
  // The rig is declared first and so goes away last. The model is a reference into it, and the
  // panel made further down uses both the model and the windows.
  test::ModelRig rig;
  auto& model = rig.start();
  model.setConnected(true);
  model.changeSettings([](AppSettings& s) { s.clientName = "Example Films"; });
  rig.finder->state.set(FinderMount::State::on("/home/sam/Trov"));
  rig.permissions->states.set(
      {{Permission::network, PermissionState::off}, {Permission::drives, PermissionState::off}});
  WindowsModel windows;
  PanelWindow panel(new MenuBarPanelPlace(model, windows), /*popup=*/true);
  // This has to be set before the first show. Qt then treats the window as shown, with layout and
  // size worked out, but puts nothing on the screen.
  panel.setAttribute(Qt::WA_DontShowOnScreen);
  const QPoint underTheBar(700, 28);
  panel.showNear(underTheBar);
  settle(rig);
  if (shrunk) {
    // The order is the point here: the model changes while the popup is hidden and is settled
    // before the popup is shown again. Changing it while the popup is visible would test a resize
    // in place instead.
    panel.hide();
    model.setConnected(false);
    settle(rig);
    panel.showNear(underTheBar);
    settle(rig);
  }
  // The image is taken while the panel is still shown and has its final size. It uses drawn()
  // where the fixed pictures use grab(), and hides the panel only afterwards.
  QImage image = drawn(panel);
  panel.hide();
  return image;
}

// Both pictures go through the same first steps, so the second differs from the first only by the
// hiding, disconnecting and showing again.
Registration popupTall("panel-popup-before-shrinking", [] { return popup(false); });
Registration popupShrunk("panel-popup-after-shrinking", [] { return popup(true); });

// The staged build could not be put in place at the last quit: why, and no
// restart offered.
Registration swapStuck("panel-update-stuck", [] {
  Model::Inputs in = signedIn();
  // Only the reason is set. updateReady keeps its default, unlike in the picture with problems and
  // decisions, which turns it on.
  in.updateStuck =
      "Trov 3.3 could not be put in place: could not clear away /opt/Trov.app.old; left the "
      "installed app alone";
  return draw(in);
});

}  // namespace

}  // namespace trov::screens
