/*
 * Keeps one version string with its date in a small JSON file and tells whether a given version
 * matches it. vouch() replaces the record, hasVouched() compares with it, and forget() removes it.
 */
#include "TrovCore/Model/AnchorMemory.hpp"

#include "Platform/Json.hpp"
#include "TrovCore/Model/ContainerFile.hpp"

namespace trov {

Json encodeJson(const AnchorMemory::Kept& kept) {
  Json j = Json::object();
  json::put(j, "version", kept.version);
  json::putDate(j, "at", kept.at, json::DateForm::referenceSeconds);
  return j;
}

AnchorMemory::Kept decodeJson(const Json& j, std::type_identity<AnchorMemory::Kept>) {
  return {json::required<std::string>(j, "version"),
          json::requiredDate(j, "at", json::DateForm::referenceSeconds)};
}

// A true answer does not prove that a record exists: an empty version or an absent folder passes
// here, while vouch() returns false for both.
bool AnchorMemory::hasVouched(std::string_view version, const Folder& folder) {
  if (version.empty() || !folder) return true;
  const auto kept = container::read<Kept>(*folder / fileName);
  return kept && kept->version == version;
}

bool AnchorMemory::vouch(std::string_view version, const Folder& folder, Date at) {
  if (version.empty() || !folder || !container::makeFolder(*folder)) return false;
  return container::write(*folder / fileName, encodeJson(Kept{std::string(version), at}), 0600);
}

void AnchorMemory::forget(const Folder& folder) {
  if (folder) container::remove(*folder / fileName);
}

}  // namespace trov
