#pragma once

#include <string>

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
};

class FakeUpdater final : public UpdaterPort {
 public:
  void start() override { ++started; }
  void swapOnTheWayOut(bool systemAsked) override {
    ++swaps;
    lastSwapSystemAsked = systemAsked;
  }
  std::string stateDescription() const override { return state; }

  int started = 0;
  int swaps = 0;
  bool lastSwapSystemAsked = false;
  std::string state = "idle";
};

}  // namespace trov
