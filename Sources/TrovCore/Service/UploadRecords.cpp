#include "TrovCore/Service/UploadRecords.hpp"

namespace trov {

Json encodeJson(const UploadStatus& status) {
  Json j = Json::object();
  json::put(j, "state", status.state);
  json::put(j, "received", status.received);
  json::put(j, "total", status.total);
  json::put(j, "error", status.error);
  return j;
}

UploadStatus decodeJson(const Json& j, std::type_identity<UploadStatus>) {
  return {json::required<std::string>(j, "state"), json::optional<std::int64_t>(j, "received"),
          json::optional<std::int64_t>(j, "total"), json::optional<std::string>(j, "error")};
}

IngestStart decodeJson(const Json& j, std::type_identity<IngestStart>) {
  return {json::required<std::int64_t>(j, "ingest_id"), json::required<bool>(j, "fits"),
          json::optional<std::int64_t>(j, "free")};
}

Json encodeJson(const IngestFile& file) {
  Json j = Json::object();
  json::put(j, "source", file.source);
  json::put(j, "path", file.path);
  json::put(j, "size", file.size);
  json::put(j, "why", file.why);
  return j;
}

}  // namespace trov
