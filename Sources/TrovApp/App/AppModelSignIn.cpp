#include <chrono>

#include "Platform/Cancelled.hpp"
#include "Platform/HttpSession.hpp"
#include "Platform/Text.hpp"
#include "Platform/UnicodeText.hpp"
#include "Platform/UrlComponents.hpp"
#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/WorkerAnswer.hpp"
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

void AppModel::connect(const std::string& typed, Done done) {
  const std::string code = cleanedCode(typed);
  if (characters(code).size() != 8) {
    connectError.set("Codes are 8 letters and numbers.");
    if (done) done();
    return;
  }
  connecting.set(true);
  connectError.set(std::nullopt);
  askOnWorker<DeviceClaim>(
      workers_, env_.queue, ref(),
      [api = api_, code, name = settings().deviceName](std::stop_token stop) {
        return api->claim(code, name, stop);
      },
      [done](AppModel& model, std::optional<DeviceClaim> claim, std::exception_ptr error) {
        if (claim)
          model.connected(*claim);
        else
          model.connectError.set(errorSentence(error));
        model.connecting.set(false);
        if (done) done();
      });
}

void AppModel::connected(const DeviceClaim& claim) {
  if (!envToken_) {
    try {
      Keychain(env_.secrets).write(claim.token);
    } catch (const std::exception& e) {
      connectError.set(std::string("Connected, but the token could not be kept in the keychain: ") +
                       e.what());
    }
  }
  tokenBox_->set(claim.token);
  changeSettings([&](AppSettings& s) { s.clientName = claim.client_name; });
  changeSettings([&](AppSettings& s) { s.email = claim.email; });
  engine_->ensureJob("", "", claim.client_name);
  engine_->setClientName(claim.client_name);
  setConnected(true);
  log_->write("Connected as " + claim.email + " to " + claim.client_name);
  sendAgainIfTheTrovHadStoppedUs();
  syncFinder(SyncReason::connected);
  delayed_.push_back(env_.queue.schedule(toDuration(3s), [ref = ref()] {
    if (auto* model = ref.get())
      model->permissions().refresh([ref] {
        if (auto* model = ref.get()) model->permissions().offerSetupIfNeeded();
      });
  }));
}

void AppModel::signInWithBrowser() {
  if (signInTask_) signInTask_->request_stop();
  connectError.set(std::nullopt);
  signIn.set(SignInState::waiting());

  std::stop_source task;
  signInTask_ = task;
  // Each result is applied only while this task is still the sign-in.
  const auto whileCurrent = [ref = ref(), task](std::function<void(AppModel&)> apply) {
    return [ref, task, apply = std::move(apply)] {
      auto* model = ref.get();
      if (model && model->signInTask_ && *model->signInTask_ == task) apply(*model);
    };
  };
  workers_.start([api = api_, name = settings().deviceName, task, whileCurrent, &queue = env_.queue,
                  &sleeper = env_.sleeper](std::stop_token owner) {
    std::stop_callback ownerStops(owner, [task]() mutable { task.request_stop(); });
    const std::stop_token stop = task.get_token();
    const Clock& clock = queue.clock();
    try {
      const DeviceBegin begin = api->beginDeviceSignIn(name, stop);
      queue.post(whileCurrent(
          [page = signInPage(begin.url)](AppModel& model) { model.env_.workspace.open(page); }));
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
      queue.post(
          whileCurrent([state = poller.state()](AppModel& model) { model.finishSignIn(state); }));
    } catch (const Cancelled&) {
      queue.post(whileCurrent([](AppModel& model) {
        model.signInTask_.reset();
        if (model.signIn.get() == SignInState::waiting()) model.signIn.set(SignInState::idle());
      }));
    } catch (...) {
      queue.post(
          whileCurrent([sentence = errorSentence(std::current_exception())](AppModel& model) {
            model.signInTask_.reset();
            model.signIn.set(SignInState::failed(sentence));
          }));
    }
  });
}

void AppModel::finishSignIn(const SignInPoller::State& state) {
  signInTask_.reset();
  if (const auto* connected = state.as<SignInPoller::State::Connected>()) {
    this->connected(connected->claim);
    signIn.set(SignInState::idle());
  } else if (state.as<SignInPoller::State::Refused>()) {
    signIn.set(SignInState::refused());
    log_->write("Browser sign-in refused");
  } else if (state.as<SignInPoller::State::Expired>()) {
    signIn.set(SignInState::expired());
    log_->write("Browser sign-in link expired");
  } else {
    signIn.set(SignInState::idle());
  }
}

void AppModel::cancelSignIn() {
  if (signInTask_) signInTask_->request_stop();
  signInTask_.reset();
  signIn.set(SignInState::idle());
  log_->write("Browser sign-in cancelled");
}

void AppModel::adoptTheFinderSignInIfNeeded(Done done) {
  const auto finish = [&done] {
    if (done) done();
  };
  if (envToken_ || isConnected()) return finish();
  const auto step = SignInRecovery::next(Keychain(env_.secrets).readToken(),
                                         SharedStore::read(SharedStore::folder()),
                                         settings().serverURL, settings().clientName);
  const auto* verify = step.as<SignInRecovery::Step::VerifyThenAdopt>();
  if (!verify || verify->token == refusedSharedToken_) return finish();
  if (!UrlComponents::parse(settings().serverURL)) return finish();

  auto box = std::make_shared<TokenBox>();
  box->set(verify->token);
  auto client = env_.makeClient(
      settings().serverURL, [box] { return box->token(); }, lan_, "app");
  askOnWorker<WhoAmI>(
      workers_, env_.queue, ref(), [client](std::stop_token stop) { return client->whoami(stop); },
      [token = verify->token, done](AppModel& model, std::optional<WhoAmI> who,
                                    std::exception_ptr error) {
        if (who) return model.adoptSignIn(token, *who, done);
        if (isUnauthorized(error)) {
          model.log().write(
              "The file-manager part of Trov has a sign-in this app does not, but the trov refuses "
              "it; staying signed out");
          model.refusedSharedToken_ = token;
        } else {
          model.log().write("Could not check the sign-in the file-manager part has (" +
                            plainly(error) + "); will try again");
        }
        if (done) done();
      });
}

void AppModel::adoptSignIn(const std::string& token, const WhoAmI& who, Done done) {
  Keychain keychain(env_.secrets);
  try {
    keychain.write(token);
  } catch (const std::exception& e) {
    log_->write(
        std::string(
            "Took the sign-in the file-manager part already had, but could not keep it in the "
            "keychain: ") +
        e.what());
  }
  tokenRead_ = keychain.readToken();
  tokenBox_->set(token);
  const std::string& name = settings().clientName;
  if ((name.empty() || name == "Trov") && !who.client.empty())
    changeSettings([&](AppSettings& s) { s.clientName = who.client; });
  if (settings().email.empty() && !who.email.empty())
    changeSettings([&](AppSettings& s) { s.email = who.email; });
  engine_->ensureJob("", "", settings().clientName);
  engine_->setClientName(settings().clientName);
  setConnected(true);
  showConnect.set(false);
  connectError.set(std::nullopt);
  log_->write("Took the sign-in the file-manager part already had, as " + who.email + " to " +
              who.client);
  sendAgainIfTheTrovHadStoppedUs();
  syncFinder(SyncReason::connected);
  checkServer([ref = ref(), done = std::move(done)] {
    auto* model = ref.get();
    if (!model) return;
    model->permissions().refresh(done);
  });
}

}  // namespace trov
