#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "TrovCore/Service/DeviceClaim.hpp"
#include "TrovCore/Service/DeviceSignInAnswers.hpp"

namespace trov {

// Turns the answers to polling a browser sign-in into the next wait or a
// final state. Times are seconds since the sign-in began, as the caller
// measures them.
class SignInPoller {
 public:
  struct State {
    struct Connected {
      DeviceClaim claim;
      bool operator==(const Connected&) const = default;
    };
    struct Waiting {
      bool operator==(const Waiting&) const = default;
    };
    struct Refused {
      bool operator==(const Refused&) const = default;
    };
    struct Expired {
      bool operator==(const Expired&) const = default;
    };

    std::variant<Connected, Waiting, Refused, Expired> value = Waiting{};

    template <class Case>
    const Case* as() const {
      return std::get_if<Case>(&value);
    }
    bool operator==(const State&) const = default;
  };

  static constexpr double baseInterval = 1.0;  // the shortest wait ever returned
  static constexpr double slowInterval = 2.0;  // the wait after the service asks to slow down

  // Gives the sign-in at least 10 s, and 5 s more than the service promises.
  explicit SignInPoller(double expiresIn);

  // The seconds to wait before polling again, or nothing once the sign-in is
  // over. An approval, refusal or expiry counts even after the deadline; an
  // undecided answer at or after it expires the sign-in. A final state
  // takes no more answers.
  std::optional<double> step(const DevicePoll& poll, double elapsed);

  bool isFinished() const { return !state_.as<State::Waiting>(); }
  const State& state() const { return state_; }
  double interval() const { return interval_; }
  double deadline() const { return deadline_; }
  std::int64_t polls() const { return polls_; }

  bool operator==(const SignInPoller&) const = default;

 private:
  State state_;
  double interval_ = baseInterval;
  double deadline_;
  std::int64_t polls_ = 0;
};

}  // namespace trov
