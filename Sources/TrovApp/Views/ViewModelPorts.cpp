/*
 * Builds, from the one AppModel, the bundle of values and callbacks that each view model works
 * through. Most callbacks capture the model by reference and look up the part they need when they
 * are called, so they act on its state at that moment; the remaining fields are filled while the
 * bundle is built. The settings, connection and folder browser bundles are also nested inside
 * larger ones. The AppModel has to outlive every call made through these callbacks, and two
 * bundles carry a lifeline with which that can be checked.
 */
#include "TrovApp/Views/ViewModelPorts.hpp"

#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/ActivityHistory.hpp"
#include "TrovCore/Model/SharedConnection.hpp"

namespace trov {

namespace {

// Works in two steps. The outer function reads the model, so it must be called while the model
// exists; the check it returns holds only the ref and answers true while that ref still yields a
// pointer. The check can therefore be kept for later without going through the captured model
// reference.
std::function<AliveCheck()> lifeline(AppModel& model) {
  return [&model] { return [ref = model.ref()] { return ref.get() != nullptr; }; };
}

}  // namespace

// `get` spells out its return type because a lambda would otherwise deduce a plain AppSettings and
// return a copy instead of a reference.
SettingsPorts settingsPorts(AppModel& model) {
  return {
      .get = [&model]() -> const AppSettings& { return model.settings(); },
      .change = [&model](const SettingsPorts::Change& change) { model.changeSettings(change); },
      .observe =
          [&model](std::function<void(const AppSettings&)> observer) {
            // The result of observeSettings is handed back rather than dropped, so its lifetime is
            // up to the caller.
            return model.observeSettings(std::move(observer));
          },
  };
}

// Has the same shape as settingsPorts for a single bool, but without a `change`: holders can read
// and observe the connection, not set it.
ConnectionPorts connectionPorts(AppModel& model) {
  return {
      .get = [&model] { return model.isConnected(); },
      .observe =
          [&model](std::function<void(const bool&)> observer) {
            return model.observeConnected(std::move(observer));
          },
  };
}

// `read` is the one callback here that does not use the model. It asks for the shared folder on
// each call and reads the history file there and then, on the calling thread; a large file may
// also be rewritten during that read. Entries come back newest first, and without a folder the
// list is empty.
ActivityWindowModel::Ports activityWindowPorts(AppModel& model) {
  return {
      .queue = model.env().queue,
      .calendar = model.env().calendar,
      .sync = model.sync,
      .finderRate = model.finderRate,
      .engine = model.engine(),
      .connected = connectionPorts(model),
      .settings = settingsPorts(model),
      .finderSecondsLeft = [&model] { return model.handOver().secondsLeft(); },
      .refreshSync = [&model] { model.handOver().refreshSync(); },
      .copySupportDetails = [&model] { model.housekeeping().copySupportDetails(); },
      .tryAgain =
          [&model](const std::vector<SyncOp>& operations) {
            model.handOver().tryAgain(operations);
          },
      .show = [&model](const std::string& trovPath) { model.finder().show(trovPath); },
      .read = [](Date now) { return ActivityHistory::read(SharedStore::folder(), now); },
  };
}

// Nothing is read from the model while this bundle is built; each command finds its part of the
// model when it runs.
AppCommandPorts appCommandPorts(AppModel& model) {
  return {
      .quit = [&model] { model.quit(); },
      .chooseFiles = [&model] { model.drops().chooseFiles(); },
      .chooseDriveToIngest = [&model] { model.ingest().chooseDriveToIngest(); },
      .openInFiles = [&model] { model.finder().reveal(); },
      .openLog = [&model] { model.openLog(); },
  };
}

// The callbacks return nothing to the sheet, so `connect` gives no direct answer about whether the
// code worked.
ConnectSheetModel::Ports connectSheetPorts(AppModel& model) {
  return {
      .signIn = model.signIn,
      .connecting = model.connecting,
      .connectError = model.connectError,
      .settings = settingsPorts(model),
      .connect = [&model](const std::string& code) { model.session().connect(code); },
      .signInWithBrowser = [&model] { model.session().signInWithBrowser(); },
      .cancelSignIn = [&model] { model.session().cancelSignIn(); },
      .quit = [&model] { model.quit(); },
  };
}

// The default destination is a callback, not a value, so a setting changed after the bundle was
// built is still picked up.
DropSheetModel::Ports dropSheetPorts(AppModel& model) {
  return {
      .defaultDestination = [&model] { return model.settings().defaultDestination; },
      .pendingDrop = model.pendingDrop,
      .availableTags = model.availableTags,
      .sharesSupported = model.sharesSupported,
      .confirm =
          [&model](const PendingDrop& drop, const std::string& destination,
                   const DropSheetModel::Choices& choices) {
            // Of the drop itself only the id and the suggested title go on. The two switches are
            // passed by name, so they cannot be swapped unnoticed.
            model.drops().confirmDrop(drop.id, destination, drop.suggestedTitle, choices.chosenTags,
                                      {.alwaysStartHere = choices.alwaysStartHere,
                                       .makeShareLink = choices.makeShareLink});
          },
      .cancel = [&model](const Uuid& drop,
                         bool dontOfferDisk) { model.drops().cancelDrop(drop, dontOfferDisk); },
      .browser = folderBrowserPorts(model),
  };
}

// `shown` and `setShown` each ask for a new binding on every call, so a read and a write concern
// the same thing only when both get the same `folder` and `among`.
FinderPanelModel::Ports finderPanelPorts(AppModel& model) {
  return {
      .settings = settingsPorts(model),
      .connected = connectionPorts(model),
      .finder = model.finder(),
      .setSwitch = [&model](bool on) { model.handOver().finderSwitch().set(on); },
      .shown =
          [&model](const std::string& folder, const std::vector<std::string>& among) {
            return model.handOver().folderBinding(folder, among).get();
          },
      .setShown = [&model](
                      const std::string& folder, const std::vector<std::string>& among,
                      bool shown) { model.handOver().folderBinding(folder, among).set(shown); },
      .lifeline = lifeline(model),
  };
}

// Serves both the drop sheet and the ingest sheet, so listing and creating folders goes through
// drops() for an ingest too.
FolderBrowserModel::Ports folderBrowserPorts(AppModel& model) {
  return {
      .fetch =
          [&model](const std::string& path, FolderBrowserModel::Folders done) {
            // `done` is only passed on here, never called, so the folders reach the browser when
            // fetchFolders calls it.
            model.drops().fetchFolders(path, std::move(done));
          },
      .create =
          [&model](const std::string& path, FolderBrowserModel::Made done) {
            model.drops().createFolder(path, std::move(done));
          },
      .clientName = [&model] { return model.settings().clientName; },
  };
}

IngestDoneModel::Ports ingestDonePorts(AppModel& model) {
  return {
      .showInFinder =
          [&model](const std::string& destination) { model.finder().show(destination); },
      .eject = [&model](const std::filesystem::path& volume) { model.ingest().ejectDrive(volume); },
      .close = [&model] { model.ingest().closeIngest(); },
      .finishWithout = [&model] { model.ingest().finishWithoutThem(); },
      .tryAgain = [&model] { model.ingest().tryAgain(); },
  };
}

// `api` and `ingestBusy` are asked anew on each call, so the sheet should not keep an earlier
// answer across a change of connection or ingest.
IngestSheetModel::Ports ingestSheetPorts(AppModel& model) {
  return {
      .queue = model.env().queue,
      .settings = settingsPorts(model),
      .connected = connectionPorts(model),
      .lanNodes = model.lanNodes,
      .engine = model.engine(),
      .pendingIngest = model.pendingIngest,
      .ingestBusy = [&model] { return model.ingest().ingestBusy(); },
      .api = [&model] { return model.api(); },
      .start =
          [&model](const IngestDraft& draft, const IngestSheetModel::Start& start,
                   std::function<void(std::exception_ptr error)> done) {
            // The start record is unpacked into positional arguments, so their order has to follow
            // startIngest's parameters; `files` and `bytes` stand side by side and are easy to
            // swap.
            model.ingest().startIngest(
                draft, start.picks, start.leftOut, start.destination, start.files, start.bytes,
                {.emailMe = start.emailMe, .keepAwake = start.keepAwake}, std::move(done));
          },
      .browser = folderBrowserPorts(model),
  };
}

// The label gets no action of its own, only things to show.
MenuBarLabelModel::Ports menuBarLabelPorts(AppModel& model) {
  return {
      .sync = model.sync,
      .connected = connectionPorts(model),
      .permissions = model.permissions(),
      .engine = model.engine(),
  };
}

// Holds what the panel shows; what its controls do comes separately from menuBarPanelActionPorts.
MenuBarPanelModel::Ports menuBarPanelPorts(AppModel& model) {
  return {
      .queue = model.env().queue,
      .sync = model.sync,
      .activity = model.activity,
      .restartWaiting = model.restartWaiting,
      .serverCheck = model.serverCheck,
      .connected = connectionPorts(model),
      .settings = settingsPorts(model),
      .permissions = model.permissions(),
      .finder = model.finder(),
      .engine = model.engine(),
      .updater = model.updater(),
      .finderSecondsLeft = [&model] { return model.handOver().secondsLeft(); },
  };
}

// The only bundle that also takes the WindowsModel. Work that ends later can use `lifeline` to see
// whether the model is still there before it calls one of the other callbacks, which would
// otherwise reach through a dangling reference.
MenuBarPanelActions::Ports menuBarPanelActionPorts(AppModel& model, WindowsModel& windows) {
  return {
      .windows = windows,
      .sync = model.sync,
      .permissions = model.permissions(),
      .finder = model.finder(),
      .engine = model.engine(),
      .updater = model.updater(),
      .refreshActivity = [&model] { model.refreshActivity(); },
      .refreshSync = [&model] { model.handOver().refreshSync(); },
      .setFinderSwitch = [&model](bool on) { model.handOver().finderSwitch().set(on); },
      .restartIntoInstalled =
          [&model](const std::string& reason) { model.restartIntoInstalled(reason); },
      .decide = [&model](const Uuid& item, bool replace) { model.ingest().decide(item, replace); },
      .tryAgain =
          [&model](const std::vector<SyncOp>& operations) {
            model.handOver().tryAgain(operations);
          },
      .quit = [&model] { model.quit(); },
      .lifeline = lifeline(model),
  };
}

// Lowers the same showSetup flag that settingsWindowPorts passes to the Settings window.
PermissionRowModel::Ports permissionRowPorts(AppModel& model) {
  return {
      .settings = settingsPorts(model),
      .closeSetup = [&model] { model.showSetup.set(false); },
  };
}

// All four entries are plain getters without an observer, so a change shows only when the panel
// asks again.
ServerPanelModel::Ports serverPanelPorts(AppModel& model) {
  return {
      .check = [&model] { return model.serverCheck.get(); },
      .source = [&model] { return model.serverSource.get(); },
      .nodes = [&model] { return model.lanNodes.get(); },
      .serverURL = [&model] { return model.settings().serverURL; },
  };
}

SettingsViewModel::Ports settingsViewPorts(AppModel& model) {
  return {
      .settings = settingsPorts(model),
      .showConnect = [&model] { model.showConnect.set(true); },
  };
}

// Passes on the flags themselves: showConnect is raised through settingsViewPorts and showSetup
// lowered through permissionRowPorts.
SettingsWindowModel::Ports settingsWindowPorts(AppModel& model) {
  return {
      .showConnect = model.showConnect,
      .showSetup = model.showSetup,
      .pendingDrop = model.pendingDrop,
      .pendingIngest = model.pendingIngest,
      .ingestOutcome = model.ingestOutcome,
      .measureCache = [&model] { model.housekeeping().measureCache(); },
  };
}

}  // namespace trov
