#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/JsonFwd.hpp"

namespace trov {

// How a newly mounted volume is offered to the person, and how a camera card
// is recognised by its top-level folders.
namespace VolumeRules {

enum class Offer { sheet, notify, silent };

// The person's remembered answer for one volume. JSON: "never" or "ask";
// any other string fails to decode.
enum class Answer { never, ask };
std::string_view rawValue(Answer answer);
std::optional<Answer> answerFrom(std::string_view rawValue);

// A card holds DCIM, XDROOT, BPAV or CLIPROOT, or PRIVATE together with
// AVCHD, MP_ROOT or CLIP (names compared after lower-casing).
bool isCard(const std::vector<std::string>& topLevelNames);

// Silent for the boot volume, a fixed disk or a volume remembered `never`;
// otherwise a sheet for a card and a notification for any other disk.
Offer offer(bool isCard, std::optional<Answer> remembered, bool isEjectableOrRemovable,
            bool isBootVolume);

Json encodeJson(Answer answer);
Answer decodeJson(const Json& j, std::type_identity<Answer>);

}  // namespace VolumeRules

}  // namespace trov
