/*
 * Keeps the finder in step with the sign-in and the settings. syncFinder reads the token, works
 * out a mount plan and posts it, with the connection, for the finder to apply. The bindings read
 * the settings live and write them through changeSettings, while the check for changes runs its
 * steps as a chain of callbacks. All of these hold a reference that may find the model gone.
 */
#include <algorithm>
#include <set>

#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/MountDecision.hpp"

namespace trov {

void AppModel::syncFinder(SyncReason reason) {
  const auto read = Keychain(env_.secrets).readToken();
  if (!envToken_ && read.kind() == Keychain::TokenRead::Kind::found) {
    const auto token = read.token();
    // Set only when the token differs, and never from the keychain while an environment token is
    // in force.
    if (tokenBox_->token() != token) tokenBox_->set(token);
  }
  tokenRead_ = read;
  const bool stored = SharedStore::read(SharedStore::folder()).has_value();
  // For the plan, an environment token counts as found whatever the keychain gave; tokenRead_
  // still keeps the keychain's own result.
  const auto token = envToken_ ? Keychain::TokenRead::found(*envToken_) : read;
  const MountPlan plan = MountDecision::plan(reason, settings().finderOn, token, stored);
  // The connection is built now, after the token box was brought up to date above, because
  // sharedConnection takes its token from that box.
  env_.queue.post([ref = ref(), plan, connection = sharedConnection(), api = api_] {
    if (auto* model = ref.get()) model->finder().apply(plan, connection, api, {});
  });
}

std::optional<SharedConnection> AppModel::sharedConnection() const {
  // Being connected is not enough: without a token in the box there is no connection to share
  // either.
  if (!isConnected()) return std::nullopt;
  auto token = tokenBox_->token();
  if (!token) return std::nullopt;
  const AppSettings& s = settings();
  return SharedConnection{.server = s.serverURL,
                          .token = std::move(*token),
                          .clientName = s.clientName.empty() ? "Trov" : s.clientName,
                          .rootPath = "",
                          .rootID = 0,
                          .level = 0,
                          .folders = s.finderFolders};
}

// Each binding's setter makes one assignment of the settings, which stores
// and applies them once.

BoolBinding AppModel::finderSwitch() {
  return {[ref = ref()] {
            auto* model = ref.get();
            return !model || model->settings().finderOn;
          },
          [ref = ref()](bool on) {
            if (auto* model = ref.get())
              model->changeSettings([on](AppSettings& s) {
                s.finderOn = on;
                // Set whichever way the switch goes, so that turning it off is recorded as a
                // choice too.
                s.finderChosen = true;
              });
          }};
}

BoolBinding AppModel::autoUpdateSwitch() {
  return {[ref = ref()] {
            auto* model = ref.get();
            return !model || model->settings().autoUpdate.value_or(true);
          },
          [ref = ref()](bool on) {
            if (auto* model = ref.get())
              model->changeSettings([on](AppSettings& s) { s.autoUpdate = on; });
          }};
}

BoolBinding AppModel::folderBinding(const std::string& folder,
                                    const std::vector<std::string>& among) {
  return {[ref = ref(), folder] {
            auto* model = ref.get();
            // An unset list means that every folder is shown, so a folder reads as off only when a
            // stored list leaves it out.
            if (!model || !model->settings().finderFolders) return true;
            const auto& shown = *model->settings().finderFolders;
            return std::find(shown.begin(), shown.end(), folder) != shown.end();
          },
          [ref = ref(), folder, among](bool show) {
            auto* model = ref.get();
            if (!model) return;
            const auto& current = model->settings().finderFolders;
            // With no list stored, the change starts from all the folders, so that hiding one
            // keeps the rest shown.
            std::set<std::string> chosen =
                current ? std::set<std::string>(current->begin(), current->end())
                        : std::set<std::string>(among.begin(), among.end());
            if (show)
              chosen.insert(folder);
            else
              chosen.erase(folder);
            std::optional<std::vector<std::string>> folders;
            // Once every folder is chosen the list goes back to unset; otherwise it is stored in
            // the order of among, without names not found there. With A, B and C and nothing
            // stored, hiding B stores A and C, and showing B again unsets the list.
            if (!std::all_of(among.begin(), among.end(),
                             [&](const std::string& name) { return chosen.count(name) > 0; })) {
              folders.emplace();
              for (const auto& name : among)
                if (chosen.count(name)) folders->push_back(name);
            }
            model->changeSettings([&](AppSettings& s) { s.finderFolders = std::move(folders); });
          }};
}

void AppModel::checkFinderForChanges(Done done) {
  // Each step runs after the one before has finished, and only while the
  // model lives.
  const auto signal = [ref = ref(), done] {
    // When the model is gone or the finder is off there is nothing to signal, but done must still
    // be called for whoever is waiting.
    auto* model = ref.get();
    if (model && model->settings().finderOn) {
      model->finder().signalChanges(done);
    } else if (done) {
      done();
    }
  };
  const auto adopt = [ref = ref(), signal] {
    auto* model = ref.get();
    if (model && !model->isConnected())
      model->adoptTheFinderSignInIfNeeded(signal);
    else
      signal();
  };
  // The server is asked first only when the finder gives a reason for being disconnected or the
  // engine was paused by Trov.
  if (finder_->disconnectedReason.get() || engine_->pausedByTrov())
    checkServer(adopt);
  else
    adopt();
}

}  // namespace trov
