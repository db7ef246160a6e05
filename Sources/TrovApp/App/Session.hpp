#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Published.hpp"
#include "Platform/SecretStore.hpp"
#include "Platform/TaskGroup.hpp"
#include "Platform/Workspace.hpp"
#include "TrovApp/App/AppEnv.hpp"
#include "TrovApp/App/OwnerPorts.hpp"
#include "TrovApp/App/WindowOpener.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"
#include "TrovCore/Model/Keychain.hpp"
#include "TrovCore/Model/RefusedToken.hpp"
#include "TrovCore/Model/SignInPoller.hpp"
#include "TrovCore/Model/SyncReason.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/DeviceClaim.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Service/WhoAmI.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

class FinderMount;
class Permissions;

// The device token the service client sends, behind its own lock: the
// client reads it for every request, on any thread.
class TokenBox {
 public:
  std::optional<std::string> token() const;
  void set(std::optional<std::string> token);

 private:
  mutable std::mutex lock_;
  std::optional<std::string> value_;
};

// The browser sign-in.
struct SignInState {
  enum class Kind { idle, waiting, failed, refused, expired };
  Kind kind = Kind::idle;
  std::string message{};  // failed: the sentence shown

  static SignInState idle() { return {}; }
  static SignInState waiting() { return {Kind::waiting}; }
  static SignInState failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static SignInState refused() { return {Kind::refused}; }
  static SignInState expired() { return {Kind::expired}; }
  bool operator==(const SignInState&) const = default;
};

// Signing this computer in and out: a typed code or the browser sign-in,
// taking the sign-in the file-manager part already has, the person's
// "Disconnect", and a refusal from the service (asked about once, straight
// at the service, before it signs out).
//
// Triggered by: the sign-in sheet (a code, the browser, cancel), Settings'
// disconnect, start-up and the change timer (adopting the file manager's
// sign-in), a refusal from an upload, a check or the tag list. Changes: the
// keychain's token and the token box, the published sign-in sheet state,
// the settings' client name and email, the engine's job owner and pause,
// the file-manager mount (through syncFinder).
class Session {
 public:
  struct Ports {
    MainQueue& queue;
    TaskGroup& workers;
    Sleeper& sleeper;
    SecretStore& secrets;
    Workspace& workspace;
    WindowOpener& windows;
    ServiceClientFactory makeClient;
    TransferEngine& engine;
    TransferLog& log;
    FinderMount& finder;
    Permissions& permissions;
    const std::shared_ptr<TrovAPI>& api;  // the model's: replaced when the server changes
    const std::shared_ptr<LANRouter>& lan;
    const std::shared_ptr<TokenBox>& tokenBox;
    Keychain::TokenRead& tokenRead;  // the keychain as last read
    const std::optional<std::string>& envToken;
    Published<bool>& showConnect;
    Published<std::optional<std::string>>& connectError;
    Published<bool>& connecting;
    Published<SignInState>& signIn;
    Published<std::optional<std::vector<std::string>>>& availableTags;
    Published<std::vector<ActivityEntry>>& activity;
    ReadSettings settings;
    ChangeSettings changeSettings;
    std::function<bool()> isConnected;
    std::function<void(bool)> setConnected;
    std::function<void(SyncReason)> syncFinder;
    std::function<void(Done)> checkServer;
    Notify notify;
  };

  explicit Session(Ports ports);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void connect(const std::string& code, Done done = {});
  void signInWithBrowser();
  void cancelSignIn();
  void adoptTheFinderSignInIfNeeded(Done done = {});
  // One refusal often arrives several times at once (every upload in flight
  // gets it, and a check may meet it too): while one is being asked about,
  // the others wait for that answer, so one refusal is asked about once and
  // signs out at most once. Signed out already, a refusal is old news.
  void confirmSignOut(const RefusedToken& refused, const std::string& from, Done done = {});
  void signedOut(const std::optional<std::string>& message, bool revoked);
  void disconnect();
  void sendAgainIfTheTrovHadStoppedUs();
  // Quitting: stops a browser sign-in under way.
  void stop();

 private:
  void connected(const DeviceClaim& claim);
  void finishSignIn(const SignInPoller::State& state);
  void adoptSignIn(const std::string& token, const WhoAmI& who, Done done);
  // The refusal being asked about is answered: tells everyone who waited.
  void signOutConfirmed();

  LiveSelf<Session> self_{this};
  Ports ports_;
  std::optional<std::stop_source> signInTask_;
  std::optional<std::string> refusedSharedToken_;
  // While a refusal is being asked about: who waits for the answer.
  std::optional<std::vector<Done>> signOutWaiters_;
  // Delayed tasks armed after a sign-in, kept for the session's life.
  std::vector<Timer> delayed_;
};

}  // namespace trov
