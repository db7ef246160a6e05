#include "TrovCore/Model/SharedLevel.hpp"

#include "Platform/Json.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace trov {

bool SharedLevel::isFresh(Date now) const {
  const double age = Seconds(now - at).count();
  return age >= 0 && age < keep;
}

Json encodeJson(const SharedLevel& level) {
  Json j = Json::object();
  json::put(j, "level", level.level);
  json::put(j, "jobNumbers", level.jobNumbers);
  json::putDate(j, "at", level.at, json::DateForm::referenceSeconds);
  return j;
}

SharedLevel decodeJson(const Json& j, std::type_identity<SharedLevel>) {
  return {json::required<std::int64_t>(j, "level"), json::required<bool>(j, "jobNumbers"),
          json::requiredDate(j, "at", json::DateForm::referenceSeconds)};
}

std::optional<SharedLevel> SharedLevelStore::read(
    const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  return container::read<SharedLevel>(*folder / fileName);
}

bool SharedLevelStore::write(const SharedLevel& level,
                             const std::optional<std::filesystem::path>& folder) {
  if (!folder || !container::makeFolder(*folder)) return false;
  return container::write(*folder / fileName, encodeJson(level), 0600);
}

void SharedLevelStore::clear(const std::optional<std::filesystem::path>& folder) {
  if (folder) container::remove(*folder / fileName);
}

}  // namespace trov
