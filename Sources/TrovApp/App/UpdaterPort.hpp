#pragma once

#include <optional>
#include <string>

#include "TrovCore/Update/Updater.hpp"

namespace trov {

// What the model asks of self-update: start it, let it tidy up and hand a
// staged build over on the way out, and describe where it stands.
class UpdaterPort {
 public:
  virtual ~UpdaterPort() = default;
  // Tidies and adopts a staged build, honours --update-now and arms the
  // repeating check.
  virtual void start() = 0;
  // Once, while the process prepares to end.
  virtual void swapOnTheWayOut(bool systemAsked) = 0;
  // The state's case name, with its value in brackets when it has one
  // ("idle", "problem(the feed could not be read)").
  virtual std::string stateDescription() const = 0;

  // What the windows show and press.
  virtual Published<Updater::State>& updateState() = 0;
  virtual UpdateRole role() const = 0;
  virtual void pressed() = 0;
  bool ready() { return std::holds_alternative<Updater::Ready>(updateState().get()); }
  // Why the staged build could not be put in place, while that stands.
  std::optional<std::string> swapStuck() {
    const auto* problem = std::get_if<Updater::Problem>(&updateState().get());
    if (!problem || !problem->swapStuck) return std::nullopt;
    return problem->why;
  }
};

class FakeUpdater final : public UpdaterPort {
 public:
  void start() override { ++started; }
  void swapOnTheWayOut(bool systemAsked) override {
    ++swaps;
    lastSwapSystemAsked = systemAsked;
  }
  std::string stateDescription() const override { return state; }
  Published<Updater::State>& updateState() override { return published; }
  UpdateRole role() const override { return givenRole; }
  void pressed() override { ++presses; }

  int started = 0;
  int swaps = 0;
  bool lastSwapSystemAsked = false;
  std::string state = "idle";
  Published<Updater::State> published{Updater::State{Updater::Idle{}}};
  UpdateRole givenRole = UpdateRole::updates();
  int presses = 0;
};

}  // namespace trov
