/*
 * Codes upload and ingest records between JSON and their structs. Upload states are spelled in one
 * place for both directions, since from() looks for the state whose rawValue() matches the text.
 */
#include "TrovCore/Service/UploadRecords.hpp"

#include "Platform/Json.hpp"

namespace trov {

std::string UploadStatus::rawValue(State state) {
  switch (state) {
    case State::open:
      return "open";
    case State::checking:
      return "checking";
    case State::done:
      return "done";
    case State::failed:
      return "failed";
    case State::unknown:
      break;
  }
  return "unknown";
}

std::optional<UploadStatus::State> UploadStatus::from(std::string_view rawValue) {
  // The unknown state is left out of the search, so even the text "unknown" gives nothing here;
  // the decoder supplies that state itself.
  for (State state : {State::open, State::checking, State::done, State::failed}) {
    if (rawValue == UploadStatus::rawValue(state)) return state;
  }
  return std::nullopt;
}

Json encodeJson(const UploadStatus& status) {
  Json j = Json::object();
  json::put(j, "state", UploadStatus::rawValue(status.state));
  json::put(j, "received", status.received);
  json::put(j, "total", status.total);
  json::put(j, "error", status.error);
  return j;
}

UploadStatus decodeJson(const Json& j, std::type_identity<UploadStatus>) {
  // A missing "state" fails the whole record, while an unrecognised one, such as "Done" with a
  // capital, is read as unknown.
  return {UploadStatus::from(json::required<std::string>(j, "state"))
              .value_or(UploadStatus::State::unknown),
          json::optional<std::int64_t>(j, "received"), json::optional<std::int64_t>(j, "total"),
          json::optional<std::string>(j, "error")};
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
