/*
 * Carries a transfer entry to and from a JSON object whose keys match the field names. Both
 * functions have to use the same keys and the same date form, or entries already stored would no
 * longer decode.
 */
#include "TrovCore/Model/TransferEntry.hpp"

#include "Platform/Json.hpp"

namespace trov {

Json encodeJson(const TransferEntry& entry) {
  using json::DateForm;
  Json j = Json::object();
  json::put(j, "id", entry.id);
  json::put(j, "localPath", entry.localPath);
  json::put(j, "name", entry.name);
  json::put(j, "isFolder", entry.isFolder);
  json::put(j, "fileCount", entry.fileCount);
  json::put(j, "totalBytes", entry.totalBytes);
  json::put(j, "volumeName", entry.volumeName);
  json::putDate(j, "addedAt", entry.addedAt, DateForm::iso8601);
  json::put(j, "destination", entry.destination);
  return j;
}

TransferEntry decodeJson(const Json& j, std::type_identity<TransferEntry>) {
  using json::DateForm;
  // Only volumeName and destination may be left out; the other fields are required. The
  // initialisers must stay in the order the struct declares its members, as C++ demands of
  // designated ones.
  return {
      .id = json::required<Uuid>(j, "id"),
      .localPath = json::required<std::string>(j, "localPath"),
      .name = json::required<std::string>(j, "name"),
      .isFolder = json::required<bool>(j, "isFolder"),
      .fileCount = json::required<std::int64_t>(j, "fileCount"),
      .totalBytes = json::required<std::int64_t>(j, "totalBytes"),
      .volumeName = json::optional<std::string>(j, "volumeName"),
      .addedAt = json::requiredDate(j, "addedAt", DateForm::iso8601),
      .destination = json::optional<std::string>(j, "destination"),
  };
}

}  // namespace trov
