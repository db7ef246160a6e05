/*
 * Describes a drive import: shortens paths to be relative to the drive, checks whether the drive
 * is present, words the line shown while it is away, and converts the record to and from JSON.
 */
#include "TrovCore/Model/IngestInfo.hpp"

#include <filesystem>
#include <system_error>

#include "Platform/Json.hpp"

namespace trov {

std::string IngestInfo::source(std::string_view localPath) const {
  std::string prefix = volumePath;
  // The closing slash keeps similarly named drives apart: for "/Volumes/CARD", the path
  // "/Volumes/CARD/DCIM/a.jpg" becomes "DCIM/a.jpg", while "/Volumes/CARD2/a.jpg" is returned
  // whole.
  if (!prefix.ends_with('/')) prefix += '/';
  if (localPath.starts_with(prefix)) return std::string(localPath.substr(prefix.size()));
  return std::string(localPath);
}

bool IngestInfo::driveIsHere() const {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present. A lookup
  // that fails gives false instead of throwing.
  return std::filesystem::exists(std::filesystem::symlink_status(volumePath, ec));
}

std::string IngestInfo::waitingLine() const {
  return "Plug " + drive + " back in to carry on. Nothing is lost.";
}

Json encodeJson(const IngestInfo& ingest) {
  using json::DateForm;
  Json j = Json::object();
  json::put(j, "id", ingest.id);
  json::put(j, "drive", ingest.drive);
  json::put(j, "volumePath", ingest.volumePath);
  json::put(j, "volumeUUID", ingest.volumeUUID);
  json::put(j, "emailMe", ingest.emailMe);
  json::put(j, "keepAwake", ingest.keepAwake);
  json::put(j, "leftOut", ingest.leftOut);
  json::putDate(j, "startedAt", ingest.startedAt, DateForm::iso8601);
  json::put(j, "reported", ingest.reported);
  return j;
}

IngestInfo decodeJson(const Json& j, std::type_identity<IngestInfo>) {
  using json::DateForm;
  // Designated initialisers must follow the struct's declaration order, so a new field takes the
  // same place in both. Only volumeUUID may be absent from the JSON.
  return {
      .id = json::required<std::int64_t>(j, "id"),
      .drive = json::required<std::string>(j, "drive"),
      .volumePath = json::required<std::string>(j, "volumePath"),
      .volumeUUID = json::optional<std::string>(j, "volumeUUID"),
      .emailMe = json::required<bool>(j, "emailMe"),
      .keepAwake = json::required<bool>(j, "keepAwake"),
      .leftOut = json::required<std::vector<std::string>>(j, "leftOut"),
      .startedAt = json::requiredDate(j, "startedAt", DateForm::iso8601),
      .reported = json::required<bool>(j, "reported"),
  };
}

}  // namespace trov
