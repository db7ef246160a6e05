#include "TrovCore/Model/SignInPoller.hpp"

#include <algorithm>
#include <cmath>

namespace trov {

SignInPoller::SignInPoller(double expiresIn)
    : deadline_((std::isnan(expiresIn) ? 5.0 : std::max(expiresIn, 5.0)) + 5.0) {}

std::optional<double> SignInPoller::step(const DevicePoll& poll, double elapsed) {
  if (isFinished()) return std::nullopt;
  polls_ += 1;
  if (const auto* connected = poll.as<DevicePoll::Connected>()) {
    state_.value = State::Connected{connected->claim};
    return std::nullopt;
  }
  if (poll.as<DevicePoll::Refused>()) {
    state_.value = State::Refused{};
    return std::nullopt;
  }
  if (poll.as<DevicePoll::Expired>()) {
    state_.value = State::Expired{};
    return std::nullopt;
  }
  // Raised once and for good; further slow-downs change nothing.
  if (poll.as<DevicePoll::SlowDown>() && interval_ <= slowInterval) interval_ = slowInterval;
  // Pending, slow-down and unreachable alike: only the deadline ends them.
  if (deadline_ <= elapsed) {
    state_.value = State::Expired{};
    return std::nullopt;
  }
  return std::max(interval_, baseInterval);
}

}  // namespace trov
