/*
 * Ends the application at the request of a person or the system, or to restart into a newer
 * installed version. These routes run prepareToQuit and then set terminating_, which stops them
 * from starting over. quit and the restart also ask for termination themselves, with a watchdog
 * behind the request, while shouldTerminate only answers whether it may go on. The check for a
 * newer version decides between restarting, offering a restart and waiting.
 */
#include <chrono>
#include <limits>

#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/InstalledUnderneath.hpp"

namespace trov {

using namespace std::chrono_literals;

bool AppModel::transferActive() const {
  // Both are needed: items can still be listed as active while the engine is not running, and
  // quitting then interrupts nothing.
  return !engine_->activeItemIDs.get().empty() && engine_->isRunning();
}

bool AppModel::askIfNeeded(QuitPolicy::QuitReason reason) {
  if (QuitPolicy::decide(reason, transferActive(), quitConfirmed_) == QuitPolicy::Decision::quitNow)
    return true;
  const auto& ask = env_.quitting.ask;
  // The answer is an index into the buttons, so 0 is "Quit". With no way to ask, 0 is assumed and
  // quitting goes ahead.
  const std::size_t answer =
      ask ? ask(Question{.message = "Stop sending and quit?",
                         .informative = "It carries on next time Trov opens.",
                         .buttons = {"Quit", "Keep going"}})
          : 0;
  if (answer == 0) {
    // Kept for the policy, which is given it at the next request to quit.
    quitConfirmed_ = true;
    return true;
  }
  log_->write("Quit cancelled: kept sending");
  return false;
}

void AppModel::quit() {
  if (!askIfNeeded(QuitPolicy::QuitReason::person)) return;
  prepareToQuit();
  // Set before termination is requested, so that a shouldTerminate that follows returns true
  // without asking again.
  terminating_ = true;
  showConnect.set(false);
  askToTerminate("Termination did not complete; ending the process");
}

bool AppModel::shouldTerminate(bool systemAsked) {
  log_->write(systemAsked ? "Asked to quit by the system" : "Asked to quit");
  // Must be set before prepareToQuit, which passes it to the updater.
  quitWasSystem_ = systemAsked;
  if (terminating_) return true;
  if (!askIfNeeded(systemAsked ? QuitPolicy::QuitReason::system : QuitPolicy::QuitReason::person))
    return false;
  prepareToQuit();
  terminating_ = true;
  return true;
}

void AppModel::prepareToQuit() {
  // The session, engine and updater steps run once, however many requests to quit arrive.
  if (prepared_) return;
  prepared_ = true;
  session_->stop();
  engine_->pauseForQuit();
  engine_->flush();
  const auto& job = engine_->job.get();
  log_->write(
      "Quit (" +
      (job ? Format::count(static_cast<std::int64_t>(job->items.size()), "file") + " in the queue"
           : std::string("empty queue")) +
      ")");
  updater_->swapOnTheWayOut(quitWasSystem_);
}

void AppModel::restartIntoInstalled(const std::string& reason) {
  if (terminating_) return;
  log_->write("Restarting into the newer Trov (" + reason + ")");
  prepareToQuit();
  terminating_ = true;
  if (env_.bundle.bundle && env_.quitting.spawn) {
    try {
      // Started before termination is requested, while this process still exists, and given its
      // process id.
      env_.quitting.spawn("/bin/sh", restartHelperArguments(*env_.bundle.bundle, env_.process.pid));
    } catch (const std::exception&) {
      // Without the helper the application still quits; it is just not
      // started again.
    }
  }
  askToTerminate("Termination did not complete; ending the process for the restart");
}

void AppModel::askToTerminate(const std::string& watchdogLine) {
  env_.queue.post([terminate = env_.quitting.terminate] {
    if (terminate) terminate();
  });
  if (!env_.quitting.watchdog) return;
  // The watchdog holds its own copies of the log and the end function, so it does not need the
  // model when it fires.
  env_.quitting.watchdog(toDuration(5s),
                         [log = log_, end = env_.quitting.endProcess, watchdogLine] {
                           log->write(watchdogLine);
                           if (end) end(0);
                         });
}

void AppModel::checkInstalledUnderneath() {
  if (terminating_ || !env_.bundle.identifier) return;
  const auto running = TrovVersion::parse(env_.bundle.build.value_or(""));
  const auto onDisk =
      env_.bundle.bundle ? InstalledUnderneath::versionOnDisk(*env_.bundle.bundle) : std::nullopt;
  // A version that cannot be read, or one on disk that is not newer, withdraws the offer and
  // forgets the waiting time; a later install starts counting afresh.
  if (!running || !onDisk || !(*running < *onDisk)) {
    newerSeenAt_.reset();
    restartWaiting.set(false);
    return;
  }
  const Date now = env_.clock().now();
  if (!newerSeenAt_) {
    newerSeenAt_ = now;
    log_->write("Trov " + onDisk->description() + " has been installed underneath " +
                running->description() + "; restarting into it when nothing is moving");
  }
  const bool busy = transferActive() || !sync.get().moving(now).empty() ||
                    pendingDrop.get().has_value() || pendingIngest.get().has_value() ||
                    ingestOutcome.get().has_value();
  double idleFor = 0;
  // An unknown idle time counts as 0, that is, as a computer in use.
  if (env_.quitting.idleSeconds) idleFor = env_.quitting.idleSeconds().value_or(0);
  double runningFor = Seconds(now - launchedAt_).count();
  if (env_.process.environmentValue("TROV_UNDERNEATH_NOW")) {
    // The variable lifts only the idle and running times; busy and the waiting time go to the
    // decision unchanged.
    idleFor = std::numeric_limits<double>::infinity();
    runningFor = idleFor;
  }
  const double waitingFor = Seconds(now - *newerSeenAt_).count();
  switch (InstalledUnderneath::decide(running, onDisk, busy, idleFor, runningFor, waitingFor)) {
    case InstalledUnderneath::Decision::nothing:
      break;
    case InstalledUnderneath::Decision::restartNow:
      restartIntoInstalled("quietly, nothing moving and the computer idle");
      break;
    case InstalledUnderneath::Decision::offer:
      restartWaiting.set(true);
      break;
  }
}

}  // namespace trov
