/*
 * Answers where each file of a job lands on the service, picks out the items of one entry, makes a
 * copy of the job that can be resumed, and converts the job to and from JSON. Items are tied to
 * entries by entryID alone, and serverPath depends on destinationOf for that lookup.
 */
#include "TrovCore/Model/TransferJob.hpp"

#include "Platform/Json.hpp"

namespace trov {

TransferJob TransferJob::preparedForResume() const {
  TransferJob copy = *this;
  for (auto& item : copy.items) item = item.preparedForResume();
  return copy;
}

std::string TransferJob::serverPath(const TransferItem& item) const {
  // Folder "a/b" with "c.jpg" gives "a/b/c.jpg"; an empty folder gives "c.jpg", without a leading
  // slash.
  const std::string& folder = destinationOf(item.entryID);
  if (folder.empty()) return item.relativePath;
  if (item.relativePath.empty()) return folder;
  return folder + "/" + item.relativePath;
}

const std::string& TransferJob::destinationOf(const Uuid& entryID) const {
  for (const auto& entry : entries) {
    // An entry whose destination is present but empty still counts as having one, so its files go
    // to the root and not to the job's folder. The reference returned points into this job and
    // lasts only as long as that string does.
    if (entry.id == entryID && entry.destination) return *entry.destination;
  }
  return destination;
}

std::vector<TransferItem> TransferJob::itemsIn(const Uuid& entryID) const {
  std::vector<TransferItem> out;
  for (const auto& item : items) {
    // These are copies: changing them leaves the job's own items as they were.
    if (item.entryID == entryID) out.push_back(item);
  }
  return out;
}

Json encodeJson(const TransferJob& job) {
  using json::DateForm;
  Json j = Json::object();
  json::put(j, "id", job.id);
  json::put(j, "title", job.title);
  json::put(j, "destination", job.destination);
  json::put(j, "clientName", job.clientName);
  json::put(j, "entries", job.entries);
  json::put(j, "items", job.items);
  json::putDate(j, "createdAt", job.createdAt, DateForm::iso8601);
  json::put(j, "isPaused", job.isPaused);
  json::put(j, "pausedByTrov", job.pausedByTrov);
  json::put(j, "ingest", job.ingest);
  return j;
}

TransferJob decodeJson(const Json& j, std::type_identity<TransferJob>) {
  using json::DateForm;
  return {
      .id = json::required<Uuid>(j, "id"),
      .title = json::required<std::string>(j, "title"),
      .destination = json::required<std::string>(j, "destination"),
      .clientName = json::required<std::string>(j, "clientName"),
      .entries = json::required<std::vector<TransferEntry>>(j, "entries"),
      .items = json::required<std::vector<TransferItem>>(j, "items"),
      .createdAt = json::requiredDate(j, "createdAt", DateForm::iso8601),
      .isPaused = json::required<bool>(j, "isPaused"),
      .pausedByTrov = json::optional<bool>(j, "pausedByTrov"),
      .ingest = json::optional<IngestInfo>(j, "ingest"),
  };
}

}  // namespace trov
