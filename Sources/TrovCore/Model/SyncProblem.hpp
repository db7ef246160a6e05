#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "TrovCore/Model/SyncOp.hpp"

namespace trov {

// The state and sentence with which a failed write from the Finder is
// stopped.
struct SyncProblem {
  static constexpr std::string_view carryOn = "Trov will carry on in a moment. Nothing to do.";
  static constexpr std::string_view offline =
      "Waiting for the internet. Your files are safe on this computer.";
  static constexpr std::string_view stuck =
      "Trov hasn't been able to send this yet. Try again, or let us know.";

  SyncOp::State state = SyncOp::State::waiting;
  std::string reason;

  bool operator==(const SyncProblem&) const = default;

  // What the person is told about `error`, which failed `op`. `client` is
  // the connection's client name (may be empty). Never given cancellation.
  static SyncProblem from(const std::exception& error, const SyncOp& op, std::string_view client);
};

}  // namespace trov
