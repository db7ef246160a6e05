#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/Files.hpp"
#include "Platform/JsonFwd.hpp"
#include "Platform/Uuid.hpp"
#include "TrovCore/Model/TransferJob.hpp"

namespace trov {

// Keeps the application's current upload job in queue.json so it survives
// quitting and crashes. Only the application uses it, and only one copy of
// the application runs, so there is no lock between processes.
//
// Changes between two full writes go to a journal beside it,
// "queue.journal", one JSON line per changed record, which load() replays
// over queue.json; a full write folds the journal in, so queue.json always
// keeps its one form. The store keeps the written form of every record so
// that a change costs only what changed.
class QueueStore {
 public:
  // The whole file: {"job":…,"savedAt":"…Z","version":1}.
  struct Document {
    std::int64_t version = 1;  // written, never checked on reading
    std::optional<TransferJob> job{};
    Date savedAt{};  // written, never used on reading
    bool operator==(const Document&) const = default;
  };

  // What changed in the job since the last save.
  struct Changes {
    bool cleared = false;  // there is no job any more
    bool fresh = false;    // a new job: what is below is all of it
    // The job's own fields (its entries and items are not looked at).
    std::optional<TransferJob> header{};
    std::vector<TransferEntry> entries{};  // added or changed
    std::vector<Uuid> removedEntries{};
    std::vector<TransferItem> items{};  // added or changed
    std::vector<Uuid> removedItems{};

    bool empty() const {
      return !cleared && !fresh && !header && entries.empty() && removedEntries.empty() &&
             items.empty() && removedItems.empty();
    }
  };

  // Touches no file. savedAt is read from `clock`.
  explicit QueueStore(std::filesystem::path path, const Clock& clock = SystemClock::shared());
  ~QueueStore();

  // <data>/<AppIdentity::folderName()>/queue.json, after carrying a legacy
  // folder over. Creates nothing.
  static std::filesystem::path defaultPath(const Folders& folders = Folders::fromEnvironment());

  const std::filesystem::path& path() const { return path_; }
  // queue.journal beside queue.json.
  std::filesystem::path journalPath() const;

  // The saved job with its journal replayed, prepared for resuming; nothing
  // when there is no file or no job in it. A journal line cut short by a
  // crash ends the replay. Throws FileError or JsonDecodeError, leaving the
  // files as they are.
  std::optional<TransferJob> load();

  // Writes the job whole, atomically, or removes the files for an absent
  // job. Throws FileError or JsonEncodeError; a failed save leaves the
  // previous document in place.
  void save(const std::optional<TransferJob>& job);

  // Writes what changed: appended to the journal, or with everything else
  // into queue.json once the journal has grown as large as queue.json, when
  // the job is new, or when `whole` asks. A change the store cannot place
  // (nothing loaded or saved before) is written whole. Throws FileError or
  // JsonEncodeError; after a failure what was saved before still loads, and
  // the next call writes everything.
  void save(const Changes& changes, bool whole = false);

 private:
  struct Form;

  void writeWhole();
  void clear();
  void remember(const TransferJob& job);

  std::filesystem::path path_;
  const Clock& clock_;
  std::mutex mutex_;  // held for every load and save
  std::unique_ptr<Form> form_;
};

Json encodeJson(const QueueStore::Document& document);
QueueStore::Document decodeJson(const Json& j, std::type_identity<QueueStore::Document>);

}  // namespace trov
