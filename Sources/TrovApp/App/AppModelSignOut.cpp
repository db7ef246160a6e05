#include "Platform/UrlComponents.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/WorkerAnswer.hpp"
#include "TrovCore/Model/LastAnchor.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

namespace trov {

void AppModel::confirmSignOut(const RefusedToken& refused, const std::string& from, Done done) {
  if (signOutWaiters_) {
    if (done) signOutWaiters_->push_back(std::move(done));
    return;
  }
  const auto finish = [&done] {
    if (done) done();
  };
  if (!tokenBox_->token()) return finish();
  if (!refused.isTrovsOwnRefusal()) {
    log_->write("A refused token on " + from +
                " without the trov's own code; keeping everything and marking the trov "
                "unreachable");
    syncFinder(SyncReason::signedOutByTrov);
    return finish();
  }
  if (!UrlComponents::parse(settings().serverURL)) return finish();

  signOutWaiters_.emplace();
  if (done) signOutWaiters_->push_back(std::move(done));
  // The same token, asked straight at the service: a router with no nodes
  // never sends it through an office-network node.
  auto client = env_.makeClient(
      settings().serverURL, [box = tokenBox_] { return box->token(); },
      std::make_shared<LANRouter>(), "app");
  askOnWorker<WhoAmI>(
      workers_, env_.queue, ref(), [client](std::stop_token stop) { return client->whoami(stop); },
      [refused, from](AppModel& model, std::optional<WhoAmI> who, std::exception_ptr error) {
        if (who) {
          model.log().write("The trov refused this computer on " + from +
                            ", then answered over its own address; staying signed in");
          model.finder().makeReachable([ref = model.ref()](bool) {
            if (auto* model = ref.get()) {
              model->sendAgainIfTheTrovHadStoppedUs();
              model->signOutConfirmed();
            }
          });
          return;
        }
        try {
          std::rethrow_exception(error);
        } catch (const TrovAPIError& e) {
          const auto again = RefusedToken::from(&e);
          if (again && again->isTrovsOwnRefusal()) {
            model.signedOut(refused.said, true);
            return model.signOutConfirmed();
          }
          model.log().write("The trov refused this computer on " + from +
                            ", but its own address answered differently; nothing was changed");
        } catch (...) {
          model.log().write("The trov refused this computer on " + from +
                            " and could not be asked again; nothing was changed");
        }
        model.signOutConfirmed();
      });
}

void AppModel::signOutConfirmed() {
  auto waiters = std::move(signOutWaiters_).value_or(std::vector<Done>{});
  signOutWaiters_.reset();
  for (auto& done : waiters) done();
}

void AppModel::signedOut(const std::optional<std::string>& message, bool revoked) {
  const std::string sentence = message.value_or("This computer is no longer signed in to Trov.");
  if (signInTask_) signInTask_->request_stop();
  signInTask_.reset();
  if (!envToken_) Keychain(env_.secrets).remove();
  const auto group = SharedStore::folder();
  LastAnchor::forgetAll(group);
  tokenBox_->set(envToken_);
  availableTags.set(std::nullopt);
  SharedActivity::clear(group);
  activity.set({});
  setConnected(envToken_.has_value());
  connectError.set(sentence);
  signIn.set(SignInState::idle());
  log_->write("Signed out by the trov: " + sentence);
  notify("Trov is signed out", sentence, "signin-", {}, true);
  env_.windows.openSettings();
  syncFinder(revoked ? SyncReason::accessRevoked : SyncReason::signedOutByTrov);
}

void AppModel::disconnect() {
  engine_->pause();
  Keychain(env_.secrets).remove();
  tokenBox_->set(envToken_);
  setConnected(envToken_.has_value());
  SharedActivity::clear(SharedStore::folder());
  activity.set({});
  changeSettings([](AppSettings& s) { s.clientName.clear(); });
  changeSettings([](AppSettings& s) { s.email.clear(); });
  log_->write("Disconnected this computer from the trov");
  syncFinder(SyncReason::disconnectedByPerson);
}

void AppModel::sendAgainIfTheTrovHadStoppedUs() {
  if (!engine_->pausedByTrov()) return;
  engine_->resume();
  log_->write("The trov is taking this computer again; the queue is sending");
  notify("Trov is sending again",
         "The trov answered after a moment's trouble, so the files that were waiting are on "
         "their way.",
         "resumed-", {}, true);
}

}  // namespace trov
