#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/Published.hpp"
#include "TrovApp/Permissions/Permissions.hpp"
#include "TrovApp/Views/SharedPorts.hpp"
#include "TrovCore/Model/SyncSummary.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

// What the menu-bar item shows: the mark (with a dot when something needs
// the person), and one glyph for the transfers: paused, sending with a
// percentage, or waiting. Reads the model and its engine, changes neither.
class MenuBarLabelModel {
 public:
  enum class Mark { plain, withDot, house };
  enum class Glyph { none, paused, sending, waiting };

  // Everything the choice depends on.
  struct Inputs {
    SyncSummary sync{std::vector<SyncOp>{}};
    bool connected = false;
    bool permissionAsks = false;  // the panel has permissions to ask for
    TransferEngine::Overall overall{};
    bool engineSending = false;
    bool paused = false;
    bool held = false;
    bool markAvailable = true;  // the mark's image could be made
  };

  struct State {
    Mark mark = Mark::plain;
    Glyph glyph = Glyph::none;
    std::optional<double> fraction;  // with the sending glyph
    bool operator==(const State&) const = default;

    // The percentage shown beside the arrow; empty without one.
    std::string percent() const;
    // The symbol of the glyph ("pause.fill", "arrow.up", "clock"), or of the
    // mark when it is the fallback ("house"); empty for none.
    std::string glyphSymbol() const;
    // The tray's tooltip: the name, and the percentage while sending.
    std::string toolTip() const;
  };

  static bool wantsDot(const Inputs& in);
  // The share of bytes sent over the engine's job and the Finder's uploads,
  // 0 to 1; none when neither sends.
  static std::optional<double> sendingFraction(const Inputs& in);
  static State decide(const Inputs& in);

  // Follows the model's sync summary, connection and permissions and the
  // engine's job, progress and hold; `state` changes only when the choice
  // does.
  struct Ports {
    Published<SyncSummary>& sync;
    ConnectionPorts connected;
    Permissions& permissions;
    TransferEngine& engine;
  };
  explicit MenuBarLabelModel(Ports ports);
  MenuBarLabelModel(const MenuBarLabelModel&) = delete;
  MenuBarLabelModel& operator=(const MenuBarLabelModel&) = delete;

  Inputs inputs() const;
  Published<State> state;

 private:
  void update();

  Ports ports_;
  std::vector<Subscription> watching_;
};

}  // namespace trov
