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
    // Damaged files, now beside themselves as they were
    // ("queue.json.damaged-<time>", with its journal).
    std::vector<std::filesystem::path> setAside{};
    // Damaged files still in their place: what was kept could not be
    // written yet (a full disk), or they could not be set aside. The next
    // save that can write sets them aside; until then, a new start finds
    // them and recovers again.
    std::vector<std::filesystem::path> leftInPlace{};
    // One log line each: what could not be read and why, what was kept,
    // where the damaged files went.
    std::vector<std::string> lines{};
    // Nothing can be saved at the moment (queue.json is a folder, or a
    // damaged file could not be set aside), or what was kept could not be
    // written (a full disk): why.
    std::optional<Failure> failure{};
  };

  // load() for the engine's start: what reads is kept, and damaged files
  // are set aside beside themselves, never written over. queue.json is read
  // as a stream: every entry and item record that came whole and decodes is
  // kept, also from a file cut short, and so are the job's own fields that
  // read (one that does not takes a new job's value), as long as what
  // places the files reads: the destination, or an entry's own. An item
  // whose entry did not read is left out with it. A journal line that does
  // not read is skipped and the lines after it are applied.
  //
  // What is kept is written first, beside queue.json; the damaged files
  // (queue.json that does not read whole, with its journal; or a journal
  // that does not read whole, cannot be read or is a folder) are set aside
  // only as it takes queue.json's place. When it cannot be written they
  // stay where they are. A queue.json that is a folder is left where it is,
  // and nothing is saved while it stays.
  Recovery recover();

  // The damaged files that saves have set aside since the last call: those
  // recover() had to leave in place (it reports its own).
  std::vector<std::filesystem::path> takeSetAside();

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
  // Throws FileError while queue.json is a folder.
  void mustBeWritable();
  // A damaged file to be set aside, and its name beside itself once it
  // has one.
  struct Damaged {
    std::filesystem::path path;
    std::optional<std::filesystem::path> aside{};
  };
  // Gives a damaged file a name beside itself, its own followed by
  // ".damaged-" and stamp_: a second name of the same file, or with
  // `mayMove`, where the file system cannot link it (a folder, a file
  // system without links), the file moved there. Nothing when it could not
  // be linked and may not be moved. One already there under such a name (an
  // earlier start stopped short) is not set aside again: that name is
  // given. Throws FileError when it can be neither.
  std::optional<std::filesystem::path> setAside(const std::filesystem::path& damaged, bool mayMove);
  // Sets aside every damaged file that has no name beside itself yet.
  void setAsideDamaged(bool mayMove);
  // Takes the damaged files' own names away once each has its name beside
  // itself (queue.json's is taken over by the new queue.json when
  // `replaced`); those done go to setAside_.
  void dropDamaged(bool replaced);
  // Writes queue.json whole. Damaged files are set aside as the new one
  // takes its place, never before it is written: a journal that could only
  // be moved goes after, once its lines are in queue.json.
  void writeWhole();
  void clear();
  void remember(const TransferJob& job);

  std::filesystem::path path_;
  const Clock& clock_;
  std::mutex mutex_;  // held for every load and save
  std::unique_ptr<Form> form_;
  // Damaged files still in their place: nothing is written over them until
  // they are set aside, which the next whole write does first.
  std::vector<Damaged> damaged_;
  std::string stamp_;  // when they were found, for their names
  std::vector<std::filesystem::path> setAside_;
};

Json encodeJson(const QueueStore::Document& document);
QueueStore::Document decodeJson(const Json& j, std::type_identity<QueueStore::Document>);

}  // namespace trov
