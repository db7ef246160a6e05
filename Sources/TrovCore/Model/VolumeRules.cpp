/*
 * Decides how a mounted volume is offered and whether its top-level folders look like a camera
 * card, and converts the remembered answer to and from text and JSON.
 */
#include "TrovCore/Model/VolumeRules.hpp"

#include <set>

#include "Platform/Json.hpp"
#include "Platform/UnicodeText.hpp"

namespace trov {

namespace VolumeRules {

std::string_view rawValue(Answer answer) {
  return answer == Answer::never ? "never" : "ask";
}

std::optional<Answer> answerFrom(std::string_view rawValue) {
  // The match is exact, so "Never" is not an answer.
  if (rawValue == "never") return Answer::never;
  if (rawValue == "ask") return Answer::ask;
  return std::nullopt;
}

bool isCard(const std::vector<std::string>& topLevelNames) {
  std::set<std::string> names;
  for (const auto& name : topLevelNames) names.insert(unicodeLowercased(name));
  const auto has = [&](const char* name) { return names.count(name) > 0; };
  if (has("dcim") || has("xdroot") || has("bpav") || has("cliproot")) return true;
  // "PRIVATE" with "Clip" is a card; "PRIVATE" alone is not.
  return has("private") && (has("avchd") || has("mp_root") || has("clip"));
}

Offer offer(bool isCard, std::optional<Answer> remembered, bool isEjectableOrRemovable,
            bool isBootVolume) {
  // With no remembered answer the comparison is false, so a missing answer and `ask` lead to the
  // same offer.
  if (isBootVolume || !isEjectableOrRemovable || remembered == Answer::never) return Offer::silent;
  return isCard ? Offer::sheet : Offer::notify;
}

Json encodeJson(Answer answer) {
  return std::string(rawValue(answer));
}

Answer decodeJson(const Json& j, std::type_identity<Answer>) {
  const std::string text = json::decode<std::string>(j);
  const auto answer = answerFrom(text);
  // The failure carries the text that was found, so a wrong stored value can be recognised.
  if (!answer) json::fail("unknown volume answer \"" + text + "\"");
  return *answer;
}

}  // namespace VolumeRules

}  // namespace trov
