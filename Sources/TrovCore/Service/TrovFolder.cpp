/*
 * Codes a folder entry to and from JSON and names its area for display.
 */
#include "TrovCore/Service/TrovFolder.hpp"

#include "Platform/Json.hpp"

namespace trov {

std::optional<std::string> TrovFolder::areaLabel() const {
  if (!area) return std::nullopt;
  return isArchive() ? "Archive" : "Fridge";
}

Json encodeJson(const TrovFolder& folder) {
  Json j = Json::object();
  json::put(j, "name", folder.name);
  json::put(j, "area", folder.area);
  return j;
}

TrovFolder decodeJson(const Json& j, std::type_identity<TrovFolder>) {
  // The short form carries no area, so such a folder has no label and is written back as an
  // object.
  if (j.is_string()) return {j.get<std::string>(), std::nullopt};
  return {json::required<std::string>(j, "name"), json::optional<std::string>(j, "area")};
}

}  // namespace trov
