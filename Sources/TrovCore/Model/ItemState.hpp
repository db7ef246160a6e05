#pragma once

#include <optional>
#include <string_view>

#include "Platform/JsonFwd.hpp"

namespace trov {

// The state of one file of an upload job.
enum class ItemState {
  queued,     // waiting for its turn
  hashing,    // its SHA-256 is being computed
  uploading,  // begun at the service; its missing chunks are being sent
  checking,   // every chunk is there; finishing and waiting for the service's check
  verified,   // in the trov, checked (or already there with the same hash)
  conflict,   // a different file has its path in the trov; the person decides
  skipped,    // the person kept the trov's copy
  failed,     // the last attempt failed; the item's error says why
};

std::string_view rawValue(ItemState state);
// Exact, case-sensitive; nothing for any other text.
std::optional<ItemState> itemStateFrom(std::string_view rawValue);

// verified, skipped. A failed file is neither finished nor in flight.
bool isFinished(ItemState state);
// hashing, uploading, checking.
bool isInFlight(ItemState state);
// conflict.
bool needsDecision(ItemState state);

Json encodeJson(ItemState state);
ItemState decodeJson(const Json& j, std::type_identity<ItemState>);

}  // namespace trov
