#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include "Platform/Clock.hpp"
#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Model/TransferJob.hpp"

namespace trov {

// Keeps the application's current upload job in queue.json so it survives
// quitting and crashes. Holds no copy of the job: the file is the state.
// Only the application uses it, and only one copy of the application runs,
// so there is no lock between processes.
class QueueStore {
 public:
  // The whole file: {"job":…,"savedAt":"…Z","version":1}.
  struct Document {
    std::int64_t version = 1;  // written, never checked on reading
    std::optional<TransferJob> job{};
    Date savedAt{};  // written, never used on reading
    bool operator==(const Document&) const = default;
  };

  // Touches no file. savedAt is read from `clock`.
  explicit QueueStore(std::filesystem::path url, const Clock& clock = SystemClock::shared());

  // <data>/<AppIdentity::folderName()>/queue.json, after carrying a legacy
  // folder over. Creates nothing.
  static std::filesystem::path defaultURL(const Folders& folders = Folders::fromEnvironment());

  const std::filesystem::path& url() const { return url_; }

  // The saved job, prepared for resuming; nothing when there is no file or
  // no job in it. Throws FileError or JsonDecodeError, leaving the file as
  // it is.
  std::optional<TransferJob> load();

  // Writes the job atomically, or removes the file for an absent job.
  // Throws FileError or JsonEncodeError; a failed save leaves the previous
  // document in place.
  void save(const std::optional<TransferJob>& job);

 private:
  std::filesystem::path url_;
  const Clock& clock_;
  std::mutex mutex_;
};

Json encodeJson(const QueueStore::Document& document);
QueueStore::Document decodeJson(const Json& j, std::type_identity<QueueStore::Document>);

}  // namespace trov
