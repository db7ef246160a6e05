/*
 * Maps item states to their stored words and back, and sorts them into groups. One table serves
 * both directions, and the JSON functions go through it.
 */
#include "TrovCore/Model/ItemState.hpp"

#include <array>
#include <string>
#include <utility>

#include "Platform/Json.hpp"

namespace trov {

namespace {
// The words are what JSON holds, so changing one makes earlier data undecodable. A new state needs
// a row here, or rawValue() gives empty text that itemStateFrom() refuses.
constexpr std::array<std::pair<ItemState, std::string_view>, 8> kTexts{{
    {ItemState::queued, "queued"},
    {ItemState::hashing, "hashing"},
    {ItemState::uploading, "uploading"},
    {ItemState::checking, "checking"},
    {ItemState::verified, "verified"},
    {ItemState::conflict, "conflict"},
    {ItemState::skipped, "skipped"},
    {ItemState::failed, "failed"},
}};
}  // namespace

std::string_view rawValue(ItemState state) {
  for (const auto& [s, text] : kTexts) {
    if (s == state) return text;
  }
  return {};
}

std::optional<ItemState> itemStateFrom(std::string_view rawValue) {
  for (const auto& [s, text] : kTexts) {
    if (text == rawValue) return s;
  }
  return std::nullopt;
}

// A failed item does not count as finished, and neither does one in conflict.
bool isFinished(ItemState state) {
  return state == ItemState::verified || state == ItemState::skipped;
}

bool isInFlight(ItemState state) {
  return state == ItemState::hashing || state == ItemState::uploading ||
         state == ItemState::checking;
}

bool needsDecision(ItemState state) {
  return state == ItemState::conflict;
}

Json encodeJson(ItemState state) {
  return std::string(rawValue(state));
}

ItemState decodeJson(const Json& j, std::type_identity<ItemState>) {
  const auto text = json::decode<std::string>(j);
  const auto state = itemStateFrom(text);
  // This call must not return, since the next line dereferences the optional.
  if (!state) json::fail("unknown item state \"" + text + "\"");
  return *state;
}

}  // namespace trov
