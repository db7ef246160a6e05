/*
 * Codes a job to and from JSON and builds its one-line label; on reading, only the id must be
 * there, and missing texts become empty.
 */
#include "TrovCore/Service/TrovJob.hpp"

#include "Platform/Json.hpp"

namespace trov {

std::string TrovJob::line() const {
  std::string joined;
  for (const std::string* part : {&title, &client}) {
    if (part->empty()) continue;
    // The separator goes in only once there is text before it, so an empty title leaves no stray
    // comma: ref "12" with just the client "Acme" gives "12 · Acme".
    if (!joined.empty()) joined += ", ";
    joined += *part;
  }
  if (joined.empty()) return ref;
  return ref + " \u00B7 " + joined;
}

Json encodeJson(const TrovJob& job) {
  Json j = Json::object();
  json::put(j, "id", job.id);
  json::put(j, "ref", job.ref);
  json::put(j, "title", job.title);
  json::put(j, "client", job.client);
  json::put(j, "artist", job.artist);
  json::put(j, "date", job.date);
  return j;
}

TrovJob decodeJson(const Json& j, std::type_identity<TrovJob>) {
  TrovJob job;
  job.id = json::required<std::int64_t>(j, "id");
  job.ref = json::optional<std::string>(j, "ref").value_or("");
  job.title = json::optional<std::string>(j, "title").value_or("");
  job.client = json::optional<std::string>(j, "client").value_or("");
  job.artist = json::optional<std::string>(j, "artist").value_or("");
  job.date = json::optional<std::string>(j, "date").value_or("");
  return job;
}

}  // namespace trov
