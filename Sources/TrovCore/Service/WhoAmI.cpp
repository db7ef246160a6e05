/*
 * Reads the account answer with a default for each missing field, and keeps errors in the nested
 * space figures away from the rest.
 */
#include "TrovCore/Service/WhoAmI.hpp"

#include "Platform/Json.hpp"

namespace trov {

WhoAmI decodeJson(const Json& j, std::type_identity<WhoAmI>) {
  WhoAmI who;
  who.email = json::optional<std::string>(j, "email").value_or("");
  who.client = json::optional<std::string>(j, "client").value_or("");
  who.level = json::optional<std::int64_t>(j, "level").value_or(0);
  who.levelLabel = json::optional<std::string>(j, "level_label").value_or("");
  who.deviceName = json::optional<std::string>(j, "device_name").value_or("");
  who.jobNumbers = json::optional<bool>(j, "job_numbers").value_or(false);
  if (const Json* space = json::find(j, "space"); space && space->is_object()) {
    try {
      // Both are read before either is stored: with 5 for "used" and a text for "plan", the second
      // read throws and neither figure is kept.
      auto used = json::optional<std::int64_t>(*space, "used");
      auto plan = json::optional<std::int64_t>(*space, "plan");
      who.spaceUsed = used;
      who.spacePlan = plan;
    } catch (const JsonDecodeError&) {
      // A malformed space figure only costs the two figures.
    }
  }
  return who;
}

}  // namespace trov
