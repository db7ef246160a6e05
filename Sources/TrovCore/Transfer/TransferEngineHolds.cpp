// Holds: named reasons why nothing is sent at the moment, with the network
// watch and the office-hours schedule that set and clear two of them.

#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

void TransferEngine::setHold(const std::string& key, const std::string& message) {
  const bool isNew = !holds_.count(key);
  holds_[key] = message;
  if (isNew) {
    log_.write(message);
    cancelAllTasks();
  }
  updateHold();
}

void TransferEngine::clearHold(const std::string& key) {
  if (!holds_.erase(key)) return;
  updateHold();
  if (!hold.get()) {
    samples_.clear();
    pump();
  }
}

void TransferEngine::updateHold() {
  for (const char* key : {holdQueue, holdDrive, holdSleep, holdNetwork, holdSchedule}) {
    if (const auto it = holds_.find(key); it != holds_.end()) {
      hold.set(it->second);
      return;
    }
  }
  hold.set(std::nullopt);
}

void TransferEngine::startNetworkWatch() {
  monitor_ = runtime_.makeNetworkMonitor();
  if (!monitor_) return;
  // The monitor's thread only notes the status and hands it over.
  monitor_->start([post = poster()](PathStatus status) {
    const bool unsatisfied = status == PathStatus::unsatisfied;
    post([unsatisfied](TransferEngine& e) {
      if (unsatisfied) {
        e.setHold(holdNetwork, "Waiting for the network");
      } else {
        e.clearHold(holdNetwork);
      }
    });
  });
}

void TransferEngine::reconsiderSchedule(bool force) {
  driveMayBeBack();
  const Date now = clock_.now();
  const Calendar& calendar = runtime_.calendar;
  if (officeHours_.allows(now, calendar)) {
    clearHold(holdSchedule);
    return;
  }
  const auto next = officeHours_.nextAllowed(now, calendar);
  if (!next) return;
  const std::string clock =
      calendar.timeZone() ? Format::time(*next, *calendar.timeZone()) : Format::time(*next);
  const std::string message = "Waiting until " + clock + ": outside office hours only";
  if (!force) {
    if (const auto it = holds_.find(holdSchedule); it != holds_.end() && it->second == message)
      return;
  }
  setHold(holdSchedule, message);
}

}  // namespace trov
