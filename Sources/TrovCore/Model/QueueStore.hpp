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
  // when there is no file or no job in it. A journal line that does not
  // read is skipped, and so is a last line a crash cut short. Throws
  // FileError or JsonDecodeError when queue.json does not read, leaving the
  // files as they are.
  std::optional<TransferJob> load();

  // Why the store could not be written: the error's text and, for the file
  // system's refusals, its errno (0 for a job that cannot be written as
  // JSON).
  struct Failure {
    std::string what;
    int code = 0;
    // The disk (or the person's share of it) is full: it passes once there
    // is room, and the store itself is sound.
    bool diskFull() const;
    bool operator==(const Failure&) const = default;
  };

  // What recover() kept, set aside and found.
  struct Recovery {
    std::optional<TransferJob> job{};  // prepared for resuming
    // Damaged files, moved beside themselves as they were
    // ("queue.json.damaged-<time>", with its journal).
    std::vector<std::filesystem::path> setAside{};
    // One log line each: what could not be read and why, what was kept,
    // where the damaged files went.
    std::vector<std::string> lines{};
    // Nothing can be saved at the moment (queue.json is a folder, or a
    // damaged file could not be moved aside), or what was kept could not be
    // written back (a full disk): why.
    std::optional<Failure> failure{};
  };

  // load() for the engine's start: what reads is kept, and damaged files
  // are set aside beside themselves before anything is written over them.
  // A queue.json that does not read whole is moved aside with its journal;
  // a journal with lines that do not read, that cannot be read or that is a
  // folder is moved aside alone. Whatever records read (every entry and item
  // that decodes, every journal line that does) make the job, which is
  // written back at once. An item whose entry did not read is left out with
  // it: where it goes in the trov cannot be told. A queue.json that is a
  // folder is left where it is, and nothing is saved while it stays.
  Recovery recover();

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

  struct Reading;

  // Reads queue.json and its journal. Strict: throws as load() does.
  // Otherwise keeps what reads and says what does not.
  Reading read(bool strict);
  // Throws FileError while queue.json cannot be written: it is a folder, or
  // a damaged file is still in its place because it could not be moved
  // aside (tried again here).
  void mustBeWritable();
  // Moves a damaged file aside beside itself, its name followed by
  // ".damaged-" and `stamp`; its new path.
  std::filesystem::path setAside(const std::filesystem::path& damaged, const std::string& stamp);
  // `keepJournal`: the journal stays, for the caller to set aside.
  void writeWhole(bool keepJournal = false);
  void clear();
  void remember(const TransferJob& job);

  std::filesystem::path path_;
  const Clock& clock_;
  std::mutex mutex_;  // held for every load and save
  std::unique_ptr<Form> form_;
  // Damaged files that could not be moved aside: nothing is written over
  // them until they are.
  std::vector<std::filesystem::path> stuck_;
};

Json encodeJson(const QueueStore::Document& document);
QueueStore::Document decodeJson(const Json& j, std::type_identity<QueueStore::Document>);

}  // namespace trov
