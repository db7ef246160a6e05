#pragma once

#include <optional>
#include <string_view>

namespace trov {

// Why the application looks again at what the file manager should show.
enum class SyncReason {
  launch,
  refresh,
  connected,
  switched,
  signedOutByTrov,
  accessRevoked,
  disconnectedByPerson,
  quitting,
};

// "launch", "signedOutByTrov", …
std::string_view rawValue(SyncReason reason);
// Exact text only ("Launch" is no reason).
std::optional<SyncReason> syncReasonFrom(std::string_view rawValue);

}  // namespace trov
