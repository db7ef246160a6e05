#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"
#include "TrovCore/Model/SyncOp.hpp"
#include "TrovCore/Model/SyncProblem.hpp"

namespace trov {

// sync.json: the writes the Finder side has under way, at most 500. Every
// change is a read-modify-write of the whole file under an exclusive flock
// on ".sync.lock", from any process; reading takes no lock and ages each
// operation on the way out. Nothing is reported to callers.
//
// Within a process, one thread at a time writes a given file: threads that
// change it meanwhile queue their changes, and the next write applies all
// of them in order, flushed to the disk once for them all. A begin,
// finish, stop or forget returns once its change would last through a
// crash of the computer, or at once when its caller does not wait for the
// disk (Return::onceQueued): the folder's writer thread then writes it in
// a moment, flushed as well. Progress is not worth a write of its own at
// every step: it waits in the queue (a later step of the same operation
// takes the earlier one's place) and goes with the next write, or on its
// own, unflushed, once no write has been made for progressEvery(). A crash
// may lose that last progress, which the application (reading every 2 s)
// barely shows anyway. The process itself reads what it has queued with
// the file.
class SharedSync {
 public:
  using Folder = std::optional<std::filesystem::path>;
  using Change = std::function<void(std::vector<SyncOp>&)>;

  static constexpr std::string_view fileName = "sync.json";
  static constexpr std::string_view lockName = ".sync.lock";
  static constexpr size_t keep = 500;

  // When a change returns: once it is written and flushed, or once it is
  // queued for the writer thread (this process reads it at once all the same).
  enum class Return { onceWritten, onceQueued };

  // The operations in file order, with this process's waiting progress,
  // each aged by settle(); empty when there is no file or it does not
  // decode as a whole.
  static std::vector<SyncOp> read(const Folder& folder, Date now);
  // Sending untouched for 600 s reads as waiting; waiting stopped for
  // 3,600 s as a problem; a problem untouched for 3 days is dropped.
  static std::optional<SyncOp> settle(SyncOp op, Date now);

  // Sets the first operation with the same id going again, or appends it.
  static void begin(const SyncOp& op, const Folder& folder, Return until = Return::onceWritten);
  static void progress(std::string_view id, std::int64_t done, std::int64_t bytes,
                       const Folder& folder, Date now);
  // Removes every operation with the id, then notes `lately` in recent
  // activity at `now` (also when nothing was removed; with onceQueued, in
  // the list's next write, see SharedActivity::noteSoon).
  static void finish(std::string_view id, const std::optional<ActivityEntry>& lately,
                     const Folder& folder, Date now, Return until = Return::onceWritten);
  static void stop(std::string_view id, const SyncProblem& as, const Folder& folder, Date now,
                   Return until = Return::onceWritten);
  static void forget(const std::set<std::string>& ids, const Folder& folder,
                     Return until = Return::onceWritten);
  static void clear(const Folder& folder);
  // Writes whatever this process has waiting, progress too, and returns
  // once it is written (a process about to end).
  static void flush(const Folder& folder);

  // The locked read-modify-write the changes above run, with whatever
  // progress waits; true when written.
  static bool update(const Folder& folder, const Change& change);

  // How long progress may wait for a write to go with (1 s unless set).
  static std::chrono::milliseconds progressEvery();
  static void setProgressEvery(std::chrono::milliseconds every);
};

}  // namespace trov
