#include "TrovApp/App/AppModel.hpp"
#include "TrovApp/App/Plainly.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovCore/Transfer/RetryPolicy.hpp"

namespace trov {

void AppModel::checkServer(Done done) {
  if (checkingServer.get()) {
    if (done) done();
    return;
  }
  checkingServer.set(true);
  const MonoTime start = env_.clock().monotonicNow();
  workers_.start([api = api_, ref = ref(), &queue = env_.queue, start,
                  done = std::move(done)](std::stop_token stop) {
    std::optional<WhoAmI> who;
    std::exception_ptr error;
    try {
      who = api->whoami(stop);
    } catch (...) {
      error = std::current_exception();
    }
    queue.post([ref, start, who = std::move(who), error, done] {
      if (auto* model = ref.get()) model->serverChecked(start, who, error, done);
    });
  });
}

void AppModel::serverChecked(MonoTime start, const std::optional<WhoAmI>& who,
                             std::exception_ptr error, Done done) {
  const Clock& clock = env_.clock();
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - start);
  const auto finish = [ref = ref(), done = std::move(done)] {
    if (auto* model = ref.get()) model->checkingServer.set(false);
    if (done) done();
  };

  if (who) {
    checkFailures_ = 0;
    checkAgain_.cancel();
    serverCheck.set(ServerCheck{.at = clock.now(), .ms = elapsed.count(), .who = who});
    if (settings().clientName.empty() && !who->client.empty())
      changeSettings([&](AppSettings& s) { s.clientName = who->client; });
    if (settings().email.empty() && !who->email.empty())
      changeSettings([&](AppSettings& s) { s.email = who->email; });
    finder_->makeReachable([ref = ref(), finish](bool) {
      if (auto* model = ref.get()) model->session().sendAgainIfTheTrovHadStoppedUs();
      finish();
    });
    return;
  }

  const std::string problem = plainly(error);
  const auto previous = serverCheck.get();
  std::optional<RefusedToken> refused;
  bool asked = true;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    refused = RefusedToken::from(&e);
    const auto* failed = dynamic_cast<const TrovAPIError*>(&e);
    asked = !failed || failed->kind() != TrovAPIError::Kind::notConnected;
  } catch (...) {
    // not a refused token: nothing to confirm
  }
  serverCheck.set(
      ServerCheck{.at = clock.now(), .ms = elapsed.count(), .problem = problem, .asked = asked});
  if (refused) {
    session_->confirmSignOut(*refused, "the connection check", finish);
    return;
  }
  // Tried again until it succeeds: the same failure again is not logged again.
  const bool sameAgain = checkFailures_ > 0 && previous && previous->problem == problem;
  if (!sameAgain)
    log_->write("The connection check failed (" + problem +
                "); the trov in the file manager is left as it is");
  checkAgainLater();
  finish();
}

void AppModel::checkAgainLater() {
  ++checkFailures_;
  const double pause = RetryPolicy{.base = engine_->retryBase}.pause(checkFailures_);
  checkAgain_ = env_.queue.schedule(toDuration(Seconds(pause)), [ref = ref()] {
    if (auto* model = ref.get(); model && model->isConnected() && !model->terminating_)
      model->checkServer();
  });
}

void AppModel::checkAgainIfItFailed() {
  if (checkFailures_ == 0 || !isConnected() || terminating_) return;
  checkServer();
}

void AppModel::watchForTheNetwork() {
  // The network's return is the end of the engine's network hold.
  auto waiting = std::make_shared<bool>(false);
  observers_.push_back(
      engine_->hold.subscribe([ref = ref(), waiting](const std::optional<std::string>&) {
        auto* model = ref.get();
        if (!model) return;
        const bool now = model->engine_->hasHold(TransferEngine::holdNetwork);
        const bool back = *waiting && !now;
        *waiting = now;
        if (back) model->checkAgainIfItFailed();
      }));
}

std::string AppModel::plainly(const std::exception& error) {
  return plainWords(error);
}

std::string AppModel::plainly(const std::exception_ptr& error) {
  return plainWords(error);
}

}  // namespace trov
