#include "TrovCore/Model/QueueStore.hpp"

#include <cerrno>
#include <system_error>

#include "TrovCore/Model/AppIdentity.hpp"

namespace trov {

namespace fs = std::filesystem;

QueueStore::QueueStore(fs::path url, const Clock& clock) : url_(std::move(url)), clock_(clock) {}

fs::path QueueStore::defaultURL(const Folders& folders) {
  AppIdentity::carryOverFolder(folders.dataHome);
  return folders.applicationSupport(AppIdentity::folderName()) / "queue.json";
}

std::optional<TransferJob> QueueStore::load() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  if (!fs::exists(url_, ec)) return std::nullopt;
  errno = 0;
  const auto text = readFile(url_);
  if (!text) throw FileError("cannot read " + url_.string(), errno != 0 ? errno : EIO);
  auto document = json::decode<Document>(json::parse(*text));
  if (!document.job) return std::nullopt;
  return document.job->preparedForResume();
}

void QueueStore::save(const std::optional<TransferJob>& job) {
  std::lock_guard lock(mutex_);
  if (!job) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(url_, ec))) return;
    if (!fs::remove(url_, ec) && ec) {
      throw FileError("cannot remove " + url_.string() + ": " + ec.message(), ec.value());
    }
    return;
  }
  if (url_.has_parent_path()) createFolder(url_.parent_path());
  const Document document{.version = 1, .job = job, .savedAt = clock_.now()};
  std::string bytes;
  try {
    bytes = json::dump(encodeJson(document), /*escapeSlashes=*/true);
  } catch (const Json::type_error& e) {
    // A text that is not UTF-8 (a Linux file name may be any bytes).
    throw JsonEncodeError(std::string("the queue cannot be written as JSON: ") + e.what());
  }
  writeFileAtomically(url_, bytes);
}

Json encodeJson(const QueueStore::Document& document) {
  Json j = Json::object();
  json::put(j, "version", document.version);
  json::put(j, "job", document.job);
  json::putDate(j, "savedAt", document.savedAt, json::DateForm::iso8601);
  return j;
}

QueueStore::Document decodeJson(const Json& j, std::type_identity<QueueStore::Document>) {
  return {
      .version = json::required<std::int64_t>(j, "version"),
      .job = json::optional<TransferJob>(j, "job"),
      .savedAt = json::requiredDate(j, "savedAt", json::DateForm::iso8601),
  };
}

}  // namespace trov
