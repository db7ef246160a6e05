/*
 * Derives a display name, a sent-byte count and a restartable copy from one upload item, and
 * converts the item to and from JSON. The byte count goes by the state first and asks the chunk
 * plan only about unfinished files. Encoder and decoder share their key names, so a key renamed on
 * one side alone makes saved items unreadable.
 */
#include "TrovCore/Model/TransferItem.hpp"

#include "Platform/Json.hpp"
#include "TrovCore/Transfer/ChunkPlan.hpp"

namespace trov {

std::string TransferItem::name() const {
  // "photos/day1/" has its last non-slash at 10 and the slash before it at 6, so four characters
  // from 7 give "day1". An empty path, or one of slashes only, has no such character and gives an
  // empty name.
  const auto end = relativePath.find_last_not_of('/');
  if (end == std::string::npos) return {};
  const auto slash = relativePath.rfind('/', end);
  const auto start = slash == std::string::npos ? 0 : slash + 1;
  return relativePath.substr(start, end + 1 - start);
}

std::int64_t TransferItem::bytesDone() const {
  if (isFinished(state)) return size;
  // Until an upload has set a chunk size of at least 1 there is no plan to count with, so nothing
  // counts as sent.
  if (!chunkSize || *chunkSize < 1 || size < 0) return 0;
  return ChunkPlan(size, *chunkSize).bytesDone(doneChunks);
}

TransferItem TransferItem::preparedForResume() const {
  TransferItem copy = *this;
  if (isInFlight(copy.state)) copy.state = ItemState::queued;
  return copy;
}

Json encodeJson(const TransferItem& item) {
  using json::DateForm;
  Json j = Json::object();
  json::put(j, "id", item.id);
  json::put(j, "entryID", item.entryID);
  json::put(j, "localPath", item.localPath);
  json::put(j, "relativePath", item.relativePath);
  json::put(j, "size", item.size);
  json::put(j, "mtime", item.mtime);
  json::put(j, "sha256", item.sha256);
  json::put(j, "state", item.state);
  json::put(j, "uploadID", item.uploadID);
  json::put(j, "chunkSize", item.chunkSize);
  json::put(j, "doneChunks", item.doneChunks);
  json::put(j, "replace", item.replace);
  json::put(j, "alreadyThere", item.alreadyThere);
  json::put(j, "error", item.error);
  json::put(j, "attempts", item.attempts);
  json::putDate(j, "finishedAt", item.finishedAt, DateForm::iso8601);
  return j;
}

TransferItem decodeJson(const Json& j, std::type_identity<TransferItem>) {
  using json::DateForm;
  // Designated initialisers must follow the order in which the struct declares its fields; a field
  // moved there has to move here too.
  return {
      .id = json::required<Uuid>(j, "id"),
      .entryID = json::required<Uuid>(j, "entryID"),
      .localPath = json::required<std::string>(j, "localPath"),
      .relativePath = json::required<std::string>(j, "relativePath"),
      .size = json::required<std::int64_t>(j, "size"),
      .mtime = json::required<double>(j, "mtime"),
      .sha256 = json::optional<std::string>(j, "sha256"),
      .state = json::required<ItemState>(j, "state"),
      .uploadID = json::optional<std::string>(j, "uploadID"),
      .chunkSize = json::optional<std::int64_t>(j, "chunkSize"),
      .doneChunks = json::required<std::vector<std::int64_t>>(j, "doneChunks"),
      .replace = json::required<bool>(j, "replace"),
      .alreadyThere = json::required<bool>(j, "alreadyThere"),
      .error = json::optional<std::string>(j, "error"),
      .attempts = json::required<std::int64_t>(j, "attempts"),
      .finishedAt = json::optionalDate(j, "finishedAt", DateForm::iso8601),
  };
}

}  // namespace trov
