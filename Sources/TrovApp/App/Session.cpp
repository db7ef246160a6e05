#include "TrovApp/App/Session.hpp"

#include <chrono>

#include "Platform/Cancelled.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"
#include "Platform/UrlComponents.hpp"
#include "TrovApp/App/AppSettings.hpp"
#include "TrovApp/App/Plainly.hpp"
#include "TrovApp/App/WorkerAnswer.hpp"
#include "TrovApp/Mount/FinderMount.hpp"
#include "TrovApp/Permissions/Permissions.hpp"
#include "TrovCore/Model/LastAnchor.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Model/SignInRecovery.hpp"

namespace trov {

using namespace std::chrono_literals;

namespace {

// Upper-cased, with everything but letters and numbers dropped.
std::string cleanedCode(const std::string& typed) {
  std::string code;
  const std::string upper = unicodeUppercased(typed);
  for (const auto character : characters(upper))
    if (isLetterOrNumber(character)) code += character;
  return code;
}

bool isUnauthorized(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    return e.kind() == TrovAPIError::Kind::unauthorized;
  } catch (...) {
  }
  return false;
}

// The sign-in page the service named, as it sent it. The answer comes
// unauthenticated, perhaps through an office-network node, so only a web
// page may be opened: https, or http to this computer (a local service).
std::string signInPage(const std::string& url) {
  const auto parts = UrlComponents::parse(url);
  const bool web = parts && (parts->scheme == "https" ||
                             (parts->scheme == "http" && isLoopbackHost(parts->host)));
  if (!web) throw TrovAPIError::badResponse("sign-in url");
  return url;
}

}  // namespace

void Session::connect(const std::string& typed, Done done) {
  const std::string code = cleanedCode(typed);
  if (characters(code).size() != 8) {
    ports_.connectError.set("Codes are 8 letters and numbers.");
    if (done) done();
    return;
  }
  ports_.connecting.set(true);
  ports_.connectError.set(std::nullopt);
  askOnWorker<DeviceClaim>(
      ports_.workers, ports_.queue, self_.ref(),
      [api = ports_.api, code, name = ports_.settings().deviceName](std::stop_token stop) {
        return api->claim(code, name, stop);
      },
      [done](Session& session, std::optional<DeviceClaim> claim, std::exception_ptr error) {
        if (claim)
          session.connected(*claim);
        else
          session.ports_.connectError.set(errorSentence(error));
        session.ports_.connecting.set(false);
        if (done) done();
      });
}

void Session::connected(const DeviceClaim& claim) {
  if (!ports_.envToken) {
    try {
      Keychain(ports_.secrets).write(claim.token);
    } catch (const std::exception& e) {
      ports_.connectError.set(
          std::string("Connected, but the token could not be kept in the keychain: ") + e.what());
    }
  }
  ports_.tokenBox->set(claim.token);
  ports_.changeSettings([&](AppSettings& s) { s.clientName = claim.client_name; });
  ports_.changeSettings([&](AppSettings& s) { s.email = claim.email; });
  ports_.engine.ensureJob("", "", claim.client_name);
  ports_.engine.setClientName(claim.client_name);
  ports_.setConnected(true);
  ports_.log.write("Connected as " + claim.email + " to " + claim.client_name);
  sendAgainIfTheTrovHadStoppedUs();
  ports_.syncFinder(SyncReason::connected);
  // What the windows said of the last check (perhaps that the trov could
  // not be reached) must follow the new sign-in.
  ports_.checkServer({});
  delayed_.push_back(ports_.queue.schedule(toDuration(3s), [ref = self_.ref()] {
    if (auto* session = ref.get())
      session->ports_.permissions.refresh([ref] {
        if (auto* session = ref.get()) session->ports_.permissions.offerSetupIfNeeded();
      });
  }));
}

void Session::signInWithBrowser() {
  if (signInTask_) signInTask_->request_stop();
  ports_.connectError.set(std::nullopt);
  ports_.signIn.set(SignInState::waiting());

  std::stop_source task;
  signInTask_ = task;
  // Each result is applied only while this task is still the sign-in.
  const auto whileCurrent = [ref = self_.ref(), task](std::function<void(Session&)> apply) {
    return [ref, task, apply = std::move(apply)] {
      auto* session = ref.get();
      if (session && session->signInTask_ && *session->signInTask_ == task) apply(*session);
    };
  };
  ports_.workers.start([api = ports_.api, name = ports_.settings().deviceName, task, whileCurrent,
                        &queue = ports_.queue, &sleeper = ports_.sleeper](std::stop_token owner) {
    std::stop_callback ownerStops(owner, [task]() mutable { task.request_stop(); });
    const std::stop_token stop = task.get_token();
    const Clock& clock = queue.clock();
    try {
      const DeviceBegin begin = api->beginDeviceSignIn(name, stop);
      queue.post(whileCurrent([page = signInPage(begin.url)](Session& session) {
        session.ports_.workspace.open(page);
      }));
      SignInPoller poller(begin.expires_in);
      const MonoTime start = clock.monotonicNow();
      std::optional<double> wait = SignInPoller::baseInterval;
      while (wait) {
        sleeper.sleep(toDuration(Seconds(*wait)), stop);
        DevicePoll answer;
        try {
          answer = api->pollDeviceSignIn(begin.nonce, stop);
        } catch (const TrovAPIError& e) {
          if (!e.isRetryable()) throw;
          answer = {DevicePoll::Unreachable{}};
        }
        wait = poller.step(answer, Seconds(clock.monotonicNow() - start).count());
      }
      queue.post(whileCurrent(
          [state = poller.state()](Session& session) { session.finishSignIn(state); }));
    } catch (const Cancelled&) {
      queue.post(whileCurrent([](Session& session) {
        session.signInTask_.reset();
        if (session.ports_.signIn.get() == SignInState::waiting())
          session.ports_.signIn.set(SignInState::idle());
      }));
    } catch (...) {
      queue.post(
          whileCurrent([sentence = errorSentence(std::current_exception())](Session& session) {
            session.signInTask_.reset();
            session.ports_.signIn.set(SignInState::failed(sentence));
          }));
    }
  });
}

void Session::finishSignIn(const SignInPoller::State& state) {
  signInTask_.reset();
  if (const auto* connected = state.as<SignInPoller::State::Connected>()) {
    this->connected(connected->claim);
    ports_.signIn.set(SignInState::idle());
  } else if (state.as<SignInPoller::State::Refused>()) {
    ports_.signIn.set(SignInState::refused());
    ports_.log.write("Browser sign-in refused");
  } else if (state.as<SignInPoller::State::Expired>()) {
    ports_.signIn.set(SignInState::expired());
    ports_.log.write("Browser sign-in link expired");
  } else {
    ports_.signIn.set(SignInState::idle());
  }
}

void Session::cancelSignIn() {
  if (signInTask_) signInTask_->request_stop();
  signInTask_.reset();
  ports_.signIn.set(SignInState::idle());
  ports_.log.write("Browser sign-in cancelled");
}

void Session::adoptTheFinderSignInIfNeeded(Done done) {
  const auto finish = [&done] {
    if (done) done();
  };
  if (ports_.envToken || ports_.isConnected()) return finish();
  const auto step = SignInRecovery::next(Keychain(ports_.secrets).readToken(),
                                         SharedStore::read(SharedStore::folder()),
                                         ports_.settings().serverURL, ports_.settings().clientName);
  const auto* verify = step.as<SignInRecovery::Step::VerifyThenAdopt>();
  if (!verify || verify->token == refusedSharedToken_) return finish();
  if (!UrlComponents::parse(ports_.settings().serverURL)) return finish();

  auto box = std::make_shared<TokenBox>();
  box->set(verify->token);
  auto client = ports_.makeClient(
      ports_.settings().serverURL, [box] { return box->token(); }, ports_.lan, "app");
  askOnWorker<WhoAmI>(
      ports_.workers, ports_.queue, self_.ref(),
      [client](std::stop_token stop) { return client->whoami(stop); },
      [token = verify->token, done](Session& session, std::optional<WhoAmI> who,
                                    std::exception_ptr error) {
        if (who) return session.adoptSignIn(token, *who, done);
        if (isUnauthorized(error)) {
          session.ports_.log.write(
              "The file-manager part of Trov has a sign-in this app does not, but the trov refuses "
              "it; staying signed out");
          session.refusedSharedToken_ = token;
        } else {
          session.ports_.log.write("Could not check the sign-in the file-manager part has (" +
                                   plainWords(error) + "); will try again");
        }
        if (done) done();
      });
}

void Session::adoptSignIn(const std::string& token, const WhoAmI& who, Done done) {
  Keychain keychain(ports_.secrets);
  try {
    keychain.write(token);
  } catch (const std::exception& e) {
    ports_.log.write(
        std::string(
            "Took the sign-in the file-manager part already had, but could not keep it in the "
            "keychain: ") +
        e.what());
  }
  ports_.tokenRead = keychain.readToken();
  ports_.tokenBox->set(token);
  const std::string& name = ports_.settings().clientName;
  if ((name.empty() || name == "Trov") && !who.client.empty())
    ports_.changeSettings([&](AppSettings& s) { s.clientName = who.client; });
  if (ports_.settings().email.empty() && !who.email.empty())
    ports_.changeSettings([&](AppSettings& s) { s.email = who.email; });
  ports_.engine.ensureJob("", "", ports_.settings().clientName);
  ports_.engine.setClientName(ports_.settings().clientName);
  ports_.setConnected(true);
  ports_.showConnect.set(false);
  ports_.connectError.set(std::nullopt);
  ports_.log.write("Took the sign-in the file-manager part already had, as " + who.email + " to " +
                   who.client);
  sendAgainIfTheTrovHadStoppedUs();
  ports_.syncFinder(SyncReason::connected);
  ports_.checkServer([ref = self_.ref(), done = std::move(done)] {
    auto* session = ref.get();
    if (!session) return;
    session->ports_.permissions.refresh(done);
  });
}

void Session::confirmSignOut(const RefusedToken& refused, const std::string& from, Done done) {
  if (signOutWaiters_) {
    if (done) signOutWaiters_->push_back(std::move(done));
    return;
  }
  const auto finish = [&done] {
    if (done) done();
  };
  if (!ports_.tokenBox->token()) return finish();
  if (!refused.isTrovsOwnRefusal()) {
    ports_.log.write("A refused token on " + from +
                     " without the trov's own code; keeping everything and marking the trov "
                     "unreachable");
    ports_.syncFinder(SyncReason::signedOutByTrov);
    return finish();
  }
  if (!UrlComponents::parse(ports_.settings().serverURL)) return finish();

  signOutWaiters_.emplace();
  if (done) signOutWaiters_->push_back(std::move(done));
  // The same token, asked straight at the service: a router with no nodes
  // never sends it through an office-network node.
  auto client = ports_.makeClient(
      ports_.settings().serverURL, [box = ports_.tokenBox] { return box->token(); },
      std::make_shared<LANRouter>(), "app");
  askOnWorker<WhoAmI>(
      ports_.workers, ports_.queue, self_.ref(),
      [client](std::stop_token stop) { return client->whoami(stop); },
      [refused, from](Session& session, std::optional<WhoAmI> who, std::exception_ptr error) {
        if (who) {
          session.ports_.log.write("The trov refused this computer on " + from +
                                   ", then answered over its own address; staying signed in");
          session.ports_.finder.makeReachable([ref = session.self_.ref()](bool) {
            if (auto* session = ref.get()) {
              session->sendAgainIfTheTrovHadStoppedUs();
              session->signOutConfirmed();
            }
          });
          return;
        }
        try {
          std::rethrow_exception(error);
        } catch (const TrovAPIError& e) {
          const auto again = RefusedToken::from(&e);
          if (again && again->isTrovsOwnRefusal()) {
            session.signedOut(refused.said, true);
            return session.signOutConfirmed();
          }
          session.ports_.log.write(
              "The trov refused this computer on " + from +
              ", but its own address answered differently; nothing was changed");
        } catch (...) {
          session.ports_.log.write("The trov refused this computer on " + from +
                                   " and could not be asked again; nothing was changed");
        }
        session.signOutConfirmed();
      });
}

void Session::signOutConfirmed() {
  auto waiters = std::move(signOutWaiters_).value_or(std::vector<Done>{});
  signOutWaiters_.reset();
  for (auto& done : waiters) done();
}

void Session::signedOut(const std::optional<std::string>& message, bool revoked) {
  const std::string sentence = message.value_or("This computer is no longer signed in to Trov.");
  if (signInTask_) signInTask_->request_stop();
  signInTask_.reset();
  if (!ports_.envToken) Keychain(ports_.secrets).remove();
  const auto group = SharedStore::folder();
  LastAnchor::forgetAll(group);
  ports_.tokenBox->set(ports_.envToken);
  ports_.availableTags.set(std::nullopt);
  SharedActivity::clear(group);
  ports_.activity.set({});
  ports_.setConnected(ports_.envToken.has_value());
  ports_.connectError.set(sentence);
  ports_.signIn.set(SignInState::idle());
  ports_.log.write("Signed out by the trov: " + sentence);
  ports_.notify("Trov is signed out", sentence, "signin-", {}, true);
  ports_.windows.openSettings();
  ports_.syncFinder(revoked ? SyncReason::accessRevoked : SyncReason::signedOutByTrov);
}

void Session::disconnect() {
  ports_.engine.pause();
  Keychain(ports_.secrets).remove();
  ports_.tokenBox->set(ports_.envToken);
  ports_.setConnected(ports_.envToken.has_value());
  SharedActivity::clear(SharedStore::folder());
  ports_.activity.set({});
  ports_.changeSettings([](AppSettings& s) { s.clientName.clear(); });
  ports_.changeSettings([](AppSettings& s) { s.email.clear(); });
  ports_.log.write("Disconnected this computer from the trov");
  ports_.syncFinder(SyncReason::disconnectedByPerson);
}

void Session::sendAgainIfTheTrovHadStoppedUs() {
  if (!ports_.engine.pausedByTrov()) return;
  ports_.engine.resume();
  ports_.log.write("The trov is taking this computer again; the queue is sending");
  ports_.notify("Trov is sending again",
                "The trov answered after a moment's trouble, so the files that were waiting are on "
                "their way.",
                "resumed-", {}, true);
}

Session::Session(Ports ports) : ports_(std::move(ports)) {}

void Session::stop() {
  if (signInTask_) signInTask_->request_stop();
  signInTask_.reset();
}

std::optional<std::string> TokenBox::token() const {
  std::lock_guard lock(lock_);
  return value_;
}

void TokenBox::set(std::optional<std::string> token) {
  std::lock_guard lock(lock_);
  value_ = std::move(token);
}

}  // namespace trov
