#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Platform/SecretStore.hpp"
#include "TrovApp/App/OwnerPorts.hpp"
#include "TrovApp/App/Session.hpp"
#include "TrovCore/Model/Keychain.hpp"
#include "TrovCore/Model/SharedConnection.hpp"
#include "TrovCore/Model/SyncOp.hpp"
#include "TrovCore/Model/SyncReason.hpp"
#include "TrovCore/Model/SyncSummary.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

class FinderMount;

// A Boolean that a view shows and may change, each change going through the
// model.
struct BoolBinding {
  std::function<bool()> get;
  std::function<void(bool)> set;
};

// What the file manager is handed and what it says back: the one way the
// file-manager mount is changed (with the connection it shares), the
// switches for it and its folders, its sync summary and speed read from the
// shared store every 2 s, and the periodic nudges (look for changes, send
// stopped changes again).
//
// Triggered by: start-up, sign-in and sign-out, a change of the settings'
// file-manager switch, root or folders (the folders after a pause), the
// 60 s change timer and waking from sleep, the 600 s and 12 s retry
// offers, the 2 s sync watch, the windows' "Try again". Changes: the
// file-manager mount, the published sync summary and rate, the token box
// (when the keychain holds a newer token), the settings' switches.
class FinderHandOver {
 public:
  struct Ports {
    MainQueue& queue;
    SecretStore& secrets;
    FinderMount& finder;
    TransferEngine& engine;
    const std::shared_ptr<TrovAPI>& api;  // the model's: replaced when the server changes
    const std::shared_ptr<TokenBox>& tokenBox;
    Keychain::TokenRead& tokenRead;  // the keychain as last read
    const std::optional<std::string>& envToken;
    Published<SyncSummary>& sync;
    Published<double>& rate;  // bytes per second, smoothed
    ReadSettings settings;
    ChangeSettings changeSettings;
    std::function<bool()> isConnected;
    std::function<bool()> terminating;
    std::function<void(Done)> checkServer;
    // Takes the sign-in the file-manager part has, when this app has none.
    std::function<void(Done)> adoptSignIn;
  };

  explicit FinderHandOver(Ports ports);
  FinderHandOver(const FinderHandOver&) = delete;
  FinderHandOver& operator=(const FinderHandOver&) = delete;

  // The one way the mount is changed; returns once the work started.
  void syncFinder(SyncReason reason);
  std::optional<SharedConnection> sharedConnection() const;
  BoolBinding finderSwitch();
  BoolBinding folderBinding(const std::string& folder, const std::vector<std::string>& among);
  // The folders shown changed: one re-sync after the last of quick ticks.
  void foldersChanged();

  void refreshSync();
  std::optional<double> secondsLeft() const;
  void tryAgain(const std::vector<SyncOp>& operations);
  void startSyncWatch();
  void offerToSendStoppedChanges(bool quietly);
  void checkFinderForChanges(Done done = {});

 private:
  LiveSelf<FinderHandOver> self_{this};
  Ports ports_;
  Timer folderDebounce_;
  std::optional<std::pair<Date, std::map<std::string, std::int64_t>>> lastSample_;
  Timer syncTimer_;
};

}  // namespace trov
