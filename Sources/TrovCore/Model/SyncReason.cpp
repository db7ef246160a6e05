/*
 * Converts reasons to and from text by searching one table of pairs, so the order of its entries
 * need not follow the enum.
 */
#include "TrovCore/Model/SyncReason.hpp"

#include <array>
#include <utility>

namespace trov {

namespace {

// The size must equal the number of entries: a shortfall would be filled with zeroed pairs, making
// empty text read as launch.
constexpr std::array<std::pair<SyncReason, std::string_view>, 8> names{{
    {SyncReason::launch, "launch"},
    {SyncReason::refresh, "refresh"},
    {SyncReason::connected, "connected"},
    {SyncReason::switched, "switched"},
    {SyncReason::signedOutByTrov, "signedOutByTrov"},
    {SyncReason::accessRevoked, "accessRevoked"},
    {SyncReason::disconnectedByPerson, "disconnectedByPerson"},
    {SyncReason::quitting, "quitting"},
}};

}  // namespace

std::string_view rawValue(SyncReason reason) {
  for (const auto& [r, name] : names) {
    if (r == reason) return name;
  }
  // A reason missing from the table yields empty text.
  return {};
}

std::optional<SyncReason> syncReasonFrom(std::string_view rawValue) {
  for (const auto& [r, name] : names) {
    if (name == rawValue) return r;
  }
  return std::nullopt;
}

}  // namespace trov
