/*
 * Fills the permission checklist from the model and the probes, and carries out what its buttons
 * ask. A refresh has two halves: the file manager and network rows are worked out at once, the
 * rest when the notifications probe answers, and then the whole map is published together. Changes
 * go through refreshLater, and one that lands during a refresh sets again_ so that another run
 * follows. Callbacks that may come late hold self_ weakly and do nothing once this object is gone.
 */
#include "TrovApp/Permissions/SystemPermissions.hpp"

#include <cerrno>
#include <utility>

#include "TrovApp/App/AppModel.hpp"

namespace trov {

// self_ owns only a small cell with this object's address, not the object. Its lifetime ends with
// the object, which is how a late callback can tell.
SystemPermissions::SystemPermissions(MainQueue& queue, PermissionProbes probes)
    : queue_(queue),
      probes_(std::move(probes)),
      self_(std::make_shared<SystemPermissions* const>(this)) {}

void SystemPermissions::setModel(AppModelRef model) {
  model_ = model;
  // Subscriptions to an earlier model go first, so that only the new one is followed. A null model
  // leaves nothing followed.
  following_.clear();
  auto* m = model_.get();
  if (!m) return;
  // The file manager's row says what the mount and the sign-in are now, not
  // what they were when a window last asked.
  const auto again = [this](const auto&) { refreshLater(); };
  following_.push_back(m->finder().state.subscribe(again));
  following_.push_back(m->observeConnected(again));
}

void SystemPermissions::refreshLater() {
  // Posting lets the caller finish its own changes before the states are read.
  queue_.post([weak = std::weak_ptr(self_)] {
    if (auto self = weak.lock()) (*self)->refresh({});
  });
}

void SystemPermissions::setNetworkAllowed(std::optional<bool> allowed) {
  // While cannotLook_ is set, even a repeated answer must pass, because it ends the unavailable
  // state. With network_ already true, another true then still clears the flag and refreshes.
  if (allowed == network_ && !cannotLook_) return;
  network_ = allowed;
  cannotLook_ = false;
  refreshLater();
}

void SystemPermissions::setNetworkCannotLook() {
  if (cannotLook_) return;
  // network_ keeps its last answer; refresh looks at cannotLook_ first, so the old answer does not
  // show.
  cannotLook_ = true;
  refreshLater();
}

void SystemPermissions::refresh(std::function<void()> done) {
  auto* model = model_.get();
  // A call during a refresh gets its done at once, before the new states are in, and again_ brings
  // a second run. Without a model there is nothing to read and no run is noted.
  if (refreshing_ || !model) {
    if (refreshing_) again_ = true;
    if (done) done();
    return;
  }
  refreshing_ = true;
  std::map<Permission, PermissionState> next;
  using State = FinderMount::State::Kind;
  switch (model->finder().state.get().kind) {
    case State::on:
      next[Permission::finder] = PermissionState::on;
      break;
    case State::off:
      // Signed out, nothing is coming: the row says so rather than wait.
      next[Permission::finder] = model->settings().finderOn && model->isConnected()
                                     ? PermissionState::checking
                                     : PermissionState::off;
      break;
    case State::working:
      next[Permission::finder] = PermissionState::checking;
      break;
    case State::failed:
    case State::needsPermission:
      next[Permission::finder] = PermissionState::off;
      break;
  }
  next[Permission::network] = cannotLook_ ? PermissionState::unavailable
                              : !network_ ? PermissionState::checking
                              : *network_ ? PermissionState::on
                                          : PermissionState::off;
  // The probe has to answer for the refresh to end: until then refreshing_ stays true and further
  // calls only set again_. The first two rows are captured as they were at the start.
  probes_.notifications([weak = std::weak_ptr(self_), next, done](PermissionState notifications) {
    auto self = weak.lock();
    if (!self) return;
    SystemPermissions& me = **self;
    // The captured map is const inside the lambda, so the remaining rows go into a copy.
    auto filled = next;
    filled[Permission::notifications] = notifications;
    switch (me.probes_.loginStatus()) {
      case LoginItemPolicy::Status::enabled:
        filled[Permission::login] = PermissionState::on;
        break;
      case LoginItemPolicy::Status::requiresApproval:
        filled[Permission::login] = PermissionState::off;
        break;
      case LoginItemPolicy::Status::notRegistered:
        filled[Permission::login] = PermissionState::notAsked;
        break;
    }
    filled[Permission::drives] = me.drivesState();
    if (filled != me.states.get()) me.states.set(filled);
    // Cleared before done runs, so a done that calls refresh starts a new run instead of only
    // setting again_.
    me.refreshing_ = false;
    if (std::exchange(me.again_, false)) me.refreshLater();
    if (done) done();
  });
}

// A definite answer from a plugged-in drive is stored in the settings, and that answer stands
// after the drive is gone. A drive that fails for another reason than a refusal also falls back to
// the stored answer; with none stored, the row waits for a drive.
PermissionState SystemPermissions::drivesState() {
  auto* model = model_.get();
  if (!model) return PermissionState::checking;
  if (const auto drive = probes_.pluggedInDrive()) {
    if (const auto readable = probes_.canRead(*drive)) {
      model->changeSettings([&](AppSettings& s) { s.drivesAllowed = *readable; });
      return *readable ? PermissionState::on : PermissionState::off;
    }
  }
  const auto remembered = model->settings().drivesAllowed;
  if (!remembered) return PermissionState::whenPlugged;
  return *remembered ? PermissionState::on : PermissionState::off;
}

std::optional<bool> SystemPermissions::canRead(const std::filesystem::path& folder) {
  std::error_code ec;
  // Opening the folder is the whole test, so an empty folder counts as readable. A missing folder
  // gives none, since that says nothing about permission.
  std::filesystem::directory_iterator it(folder, ec);
  if (!ec) return true;
  if (ec.value() == EACCES || ec.value() == EPERM) return false;
  return std::nullopt;
}

void SystemPermissions::act(Permission permission) {
  auto* model = model_.get();
  if (!model) return;
  // This is the last published state, so what a button does matches the row as shown, even if the
  // system has changed since.
  const PermissionState now = state(permission);
  switch (permission) {
    case Permission::finder:
      if (!model->settings().finderOn)
        model->handOver().finderSwitch().set(true);
      else if (!model->isConnected())
        model->env().windows.openSettings();  // where the sign-in is
      else if (model->finder().state.get().kind == FinderMount::State::Kind::failed)
        model->handOver().syncFinder(SyncReason::refresh);  // the mount is tried again
      else
        model->finder().openExtensionSettings();
      break;
    case Permission::network:
      probes_.openSettings(SettingsAddress::network);
      break;
    case Permission::notifications:
      if (now == PermissionState::notAsked) {
        model->env().notifier.requestAuthorization([weak = std::weak_ptr(self_)](bool) {
          if (auto self = weak.lock()) (*self)->refreshLater();
        });
        // Leaves before the refresh at the end, because the states are worth reading only once the
        // person has answered; the callback above does that.
        return;
      }
      probes_.openSettings(SettingsAddress::notificationsPrefix +
                           model->env().bundle.identifier.value_or("example.trov.mac"));
      break;
    case Permission::login:
      if (now == PermissionState::notAsked) {
        const auto failure = probes_.registerLogin();
        model->log().write(failure ? "Could not set Trov to open at login: " + *failure
                                   : std::string("Trov opens at login"));
        // The status is read again after registering, since a new entry may still need approval. A
        // failure is only logged.
        if (probes_.loginStatus() == LoginItemPolicy::Status::requiresApproval)
          probes_.openSettings(SettingsAddress::loginItems);
      } else {
        probes_.openSettings(SettingsAddress::loginItems);
      }
      break;
    case Permission::drives:
      if (now == PermissionState::notAsked || now == PermissionState::whenPlugged) {
        // The result is dropped here: the refresh below lists the drive again through drivesState,
        // which stores the answer. With no drive plugged in, nothing is tried.
        if (const auto drive = probes_.pluggedInDrive()) probes_.canRead(*drive);
      } else {
        probes_.openSettings(SettingsAddress::drives);
      }
      break;
  }
  refreshLater();
}

void SystemPermissions::offerSetupIfNeeded() {
  auto* model = model_.get();
  // Anything but a stored true counts as set-up not done.
  if (!model || !model->isConnected() || model->settings().setupDone == true) return;
  // The first match is enough to open the sheet. Before the first refresh every permission reads
  // as checking, so nothing is offered yet.
  for (const auto p : allPermissions) {
    const auto s = state(p);
    if (s == PermissionState::off || s == PermissionState::notAsked) {
      model->showSetup.set(true);
      model->env().windows.openSettings();
      return;
    }
  }
}

void SystemPermissions::openAtLoginIfNeverAsked() {
  auto* model = model_.get();
  if (!model) return;
  const auto step = LoginItemPolicy::next(model->settings().loginAsked, probes_.loginStatus());
  if (step == LoginItemPolicy::Step::leaveAlone) return;
  // Stored before registering, so the mark stands even when registering fails.
  model->changeSettings([](AppSettings& s) { s.loginAsked = true; });
  if (step == LoginItemPolicy::Step::sayItNeedsApproval) {
    sayLoginNeedsApproval();
  } else {
    const auto failure = probes_.registerLogin();
    model->log().write(failure ? "Could not set Trov to open at login: " + *failure
                               : std::string("Trov is set to open at login on this computer"));
    if (LoginItemPolicy::afterRegistering(probes_.loginStatus()) ==
        LoginItemPolicy::Step::sayItNeedsApproval)
      sayLoginNeedsApproval();
  }
  refreshLater();
}

// Both the policy's first step and the check after registering lead here, and the stored mark
// keeps the person from being told twice.
void SystemPermissions::sayLoginNeedsApproval() {
  auto* model = model_.get();
  if (!model || model->settings().loginApprovalSaid == true) return;
  model->changeSettings([](AppSettings& s) { s.loginApprovalSaid = true; });
  model->log().write(
      "The autostart entry is switched off, so Trov does not open at login; saying so once");
  // Without a bundle identifier no notification is posted, but the set-up sheet is still asked
  // for.
  if (model->env().bundle.identifier) {
    UserNotification note;
    note.id = "login-" + Uuid::random().uuidString();
    note.title = "Trov will not open at login";
    note.body = "Allow Trov in Login Items, or it will not be running after a restart.";
    model->env().notifier.post(note);
  }
  model->showSetup.set(true);
}

}  // namespace trov
