#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Calendar.hpp"
#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/NetworkMonitor.hpp"
#include "Platform/Published.hpp"
#include "Platform/TaskGroup.hpp"
#include "Platform/Uuid.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"
#include "TrovCore/Model/IngestInfo.hpp"
#include "TrovCore/Model/OfficeHours.hpp"
#include "TrovCore/Model/QueueStore.hpp"
#include "TrovCore/Model/RefusedToken.hpp"
#include "TrovCore/Model/TransferJob.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/ChunkPlan.hpp"
#include "TrovCore/Transfer/FolderWalker.hpp"
#include "TrovCore/Transfer/HashAhead.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"
#include "TrovCore/Transfer/UploadRun.hpp"

namespace trov {

// The application's upload queue: owns the one upload job, decides which
// files run and when, holds the queue while something stands in the way,
// saves the job so it survives a quit, publishes progress and tells the
// application what happened. The way of one file (hash, begin, chunks,
// finish, check) is an UploadRun.
//
// Threads: every member is used on the main queue only, except where a
// comment says otherwise. Runs go to a fixed set of file workers (as many as
// files may run at once), each of which takes up the next file in line
// itself, and their chunks to the fixed chunk workers; the files next in
// line are hashed ahead on a thread of their own. Every stop
// is a std::stop_token, so a hold, a pause or quitting ends the work at its
// next blocking call.
class TransferEngine {
 public:
  // ---- published values ---------------------------------------------------

  struct Overall {
    std::int64_t bytesTotal = 0;
    std::int64_t bytesDone = 0;
    std::int64_t filesTotal = 0;
    std::int64_t filesVerified = 0;
    std::int64_t filesFailed = 0;
    std::int64_t filesConflict = 0;
    std::int64_t filesSkipped = 0;
    std::int64_t bytesVerified = 0;
    double rate = 0;                         // bytes per second
    std::optional<double> secondsLeft = {};  // absent while there is no rate

    double fraction() const;
    std::int64_t remaining() const;  // files not yet verified, failed, in conflict or skipped
    bool allSettled() const { return remaining() == 0; }
    bool operator==(const Overall&) const = default;
  };

  struct EntryProgress {
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    std::int64_t files = 0;
    std::int64_t verified = 0;
    std::int64_t failed = 0;
    std::int64_t conflicts = 0;
    std::int64_t skipped = 0;
    std::int64_t inFlight = 0;  // hashing, uploading or checking
    std::int64_t hashing = 0;

    double fraction() const;
    bool isFinished() const { return verified + skipped == files; }
    bool operator==(const EntryProgress&) const = default;
  };

  // ---- progress arithmetic: pure, reads only its arguments ------------------

  struct Tally {
    Overall overall;  // without rate and time left
    std::map<Uuid, EntryProgress> entries;
  };
  // Bytes and files of the job and of each of its entries. An item counts
  // its whole size once verified or skipped, else its landed chunks and its
  // bytes in flight, never more than its size.
  static Tally tally(const TransferJob& job, const std::map<Uuid, std::int64_t>& inFlight);

  struct RateSample {
    MonoTime at;
    std::int64_t bytesDone = 0;
    bool operator==(const RateSample&) const = default;
  };
  struct Rate {
    std::vector<RateSample> samples;  // to hand to the next measure
    double bytesPerSecond = 0;
  };
  // The sending rate at `now`: while running, the bytes done since the oldest
  // sample of the last 12 s over the time since, once there are three
  // samples (this one included) more than half a second apart and the bytes
  // did not go back; 0 otherwise. Not running forgets the samples.
  static Rate measureRate(std::vector<RateSample> samples, MonoTime now, std::int64_t bytesDone,
                          bool running);

  // ---- events and errors --------------------------------------------------

  struct JobFinished {
    std::int64_t verified = 0, failed = 0, skipped = 0, conflicts = 0;
    bool operator==(const JobFinished&) const = default;
  };
  struct ItemFailed {
    std::string name, error;
    bool operator==(const ItemFailed&) const = default;
  };
  struct DecisionNeeded {
    std::string name;
    bool operator==(const DecisionNeeded&) const = default;
  };
  struct SignedOut {
    RefusedToken token;
    bool operator==(const SignedOut&) const = default;
  };
  struct NoToken {
    bool operator==(const NoToken&) const = default;
  };
  // The saved queue did not read whole at start: its damaged files were
  // set aside beside it under these names, then or at the first save that
  // could write what was kept. `partly`: what did read was picked up.
  struct QueueSetAside {
    std::vector<std::string> names;
    bool partly = false;
    bool operator==(const QueueSetAside&) const = default;
  };
  using Event =
      std::variant<JobFinished, ItemFailed, DecisionNeeded, SignedOut, NoToken, QueueSetAside>;

  class EngineError : public std::runtime_error {
   public:
    enum class Kind { gaveUp, missing, changed, unreadable };
    static EngineError gaveUp(const std::string& text) { return EngineError(Kind::gaveUp, text); }
    static EngineError missing() {
      return EngineError(Kind::missing, "The file is no longer where it was.");
    }
    static EngineError changed() {
      return EngineError(Kind::changed, "The file changed while it was being sent.");
    }
    static EngineError unreadable(const std::string& name) {
      return EngineError(Kind::unreadable, "Could not read " + name + ".");
    }
    Kind kind() const { return kind_; }

   private:
    EngineError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
  };

  // What the engine takes from its surroundings besides its service client,
  // store and log. Tests pass a manual queue, a virtual clock as sleeper, a
  // fake network and a pinned calendar.
  struct Runtime {
    MainQueue& queue;
    Sleeper& sleeper;  // retry pauses and status polls, on worker threads
    std::function<std::unique_ptr<NetworkMonitor>()> makeNetworkMonitor = makeNetlinkMonitor;
    // The UUID of the volume at a path (the ingest drive check).
    std::function<std::optional<std::string>(const std::filesystem::path&)> volumeUUIDOf = {};
    Calendar calendar = Calendar::current();  // office hours and their clock text
    // Saves go to a thread of their own; tests may keep them on the main
    // queue, where they happen at once.
    bool saveInBackground = true;
  };

  // Hold keys, in the order that decides which message is shown. "queue":
  // the queue cannot be saved where it is kept (not for a full disk, which
  // passes by itself; see saveProblem).
  static constexpr const char* holdQueue = "queue";
  static constexpr const char* holdDrive = "drive";
  static constexpr const char* holdSleep = "sleep";
  static constexpr const char* holdNetwork = "network";
  static constexpr const char* holdSchedule = "schedule";

  TransferEngine(std::shared_ptr<TrovAPI> api, QueueStore& store, TransferLog& log, int chunkSlots,
                 Runtime runtime);
  ~TransferEngine();
  TransferEngine(const TransferEngine&) = delete;
  TransferEngine& operator=(const TransferEngine&) = delete;

  // Read and observe these; only the engine sets them.
  OwnedPublished<TransferEngine, std::optional<TransferJob>> job;
  OwnedPublished<TransferEngine, Overall> overall;
  OwnedPublished<TransferEngine, std::map<Uuid, EntryProgress>> entryProgress;
  OwnedPublished<TransferEngine, std::map<Uuid, std::int64_t>> hashingBytes;
  OwnedPublished<TransferEngine, std::map<Uuid, std::int64_t>> inFlightBytes;
  OwnedPublished<TransferEngine, std::optional<std::string>> hold;
  OwnedPublished<TransferEngine, std::set<Uuid>> activeItemIDs;
  // Why the queue is not being saved, while it is not (the store's own
  // words); saving is tried again every few seconds.
  OwnedPublished<TransferEngine, std::optional<std::string>> saveProblem;

  // Settable by the engine's users; a running file keeps the values it
  // started with.
  std::int64_t maxConcurrentFiles = 4;
  std::function<void(const Event&)> onEvent;
  double pollInterval = 1.0;  // seconds between status polls
  double retryBase = 2.0;  // seconds; the pause before try n+1 is retryBase × 2^(n−1), at most 60
  std::int64_t maxAttempts = 6;

  const std::shared_ptr<TrovAPI>& api() const { return api_; }
  void setApi(std::shared_ptr<TrovAPI> api) { api_ = std::move(api); }
  // Safe from any thread; the application sets its rate.
  TokenBucket& limiter() { return limiter_; }
  const OfficeHours& officeHours() const { return officeHours_; }
  // Stores the hours and checks the schedule at once.
  void setOfficeHours(const OfficeHours& hours);

  // ---- lifecycle ------------------------------------------------------------

  void start(bool watchNetwork);
  bool isRunning() const;
  bool isPaused() const;
  bool pausedByTrov() const;
  void pauseBecauseTheTrovRefused(const std::string& message);
  bool resumeIfTheTrovPausedIt();
  void resume();
  // Stops all work for the end of the process; flush() comes next.
  void pauseForQuit();
  void flush();

  // ---- holds ------------------------------------------------------------------

  void setHold(const std::string& key, const std::string& message);
  void clearHold(const std::string& key);
  bool hasHold(const std::string& key) const { return holds_.contains(key); }

  // ---- job commands -----------------------------------------------------------

  void ensureJob(const std::string& title, const std::string& destination,
                 const std::string& clientName);
  void setTitle(const std::string& title);
  void setDestination(const std::string& destination);
  void setIngest(const std::optional<IngestInfo>& ingest);
  void ingestReported();
  void setClientName(const std::string& clientName);
  // Walks the paths one after the other off the main queue, adds what they
  // hold and then calls `done` with the number of files added. The entries
  // keep the job's destination as it is at the call, so a later
  // setDestination does not move them.
  void add(std::vector<std::filesystem::path> paths, std::function<void(std::int64_t)> done = {});
  void pause();
  void resolveConflict(const Uuid& itemID, bool replace);
  void resolveAllConflicts(const std::optional<Uuid>& entryID, bool replace);
  void retryFailed();
  void remove(const Uuid& entryID);
  void clearFinished();
  void clearAll();
  std::optional<TransferItem> item(const Uuid& id) const;

  // ---- drive-ingest watch -----------------------------------------------------

  void watchIngestDrive();
  void driveMayBeBack();

 private:
  struct ItemTask;
  class Poster;
  class Mailbox;
  class RunOutbox;

  // Lifecycle, pump and saving.
  void scheduleSave();
  // Hands what changed since the last save to the saver at once (with
  // `whole`, queue.json is written whole).
  void saveNow(bool whole = false);
  // How a save went: nothing, or why it failed; and the damaged files of
  // the saved queue it set aside, which the start had to leave in place.
  void saved(const std::optional<QueueStore::Failure>& failure,
             const std::vector<std::filesystem::path>& setAside = {});
  // Picks the saved job up at start, with what could be read of a damaged
  // one.
  void pickUpSavedQueue();
  QueueStore::Changes takeChanges(bool whole);
  // Every change of the job goes through these, so the next save knows
  // what changed: the job's own fields, items in bulk, the whole job.
  void changeJob(const std::function<void(TransferJob&)>& change);
  void changeItems(const std::function<bool(TransferItem&)>& change);
  void replaceJob(std::optional<TransferJob> replacement, bool saved);
  void pump();
  // How many files may wait for the file workers, running ones included,
  // and at how few waiting a run's end asks the main queue to hand out more
  // at once rather than at its next tick.
  struct Line {
    std::size_t large = 0, small = 0;
    std::size_t largeRefill = 0, smallRefill = 0;
  };
  static Line lineFor(std::size_t running);
  void hashAhead();
  void finishIfIdle();
  void cancelAllTasks();
  void rebuildIndex();
  // Indexes the items from `first` on, added at the end of the job.
  void indexFrom(std::size_t first);
  // An item at `position` may be queued and idle again: the pump looks from
  // there.
  void mayStartFrom(std::size_t position) { pumpFrom_ = std::min(pumpFrom_, position); }
  void onTick();
  void send(const Event& event);
  Poster poster() const;

  // Runs: started and ended on the main queue, run on a file worker.
  // `refillAt`: the run's end cannot wait for the tick while at most this
  // many files wait in line.
  void startRun(const TransferItem& item, std::size_t refillAt);
  void set(const Uuid& id, const std::function<void(TransferItem&)>& change);
  void runStarted(const Uuid& id, std::uint64_t generation);
  void runEnded(const Uuid& id, std::uint64_t generation, const std::string& name,
                const std::string& path, std::exception_ptr error, bool cancelled);
  void endRunWithError(const Uuid& id, const std::string& name, const std::string& path,
                       std::exception_ptr error, bool cancelled);
  void taskEnded(const Uuid& id, std::uint64_t generation);
  // Takes the task out of `tasks_` without waiting: its run ends by itself
  // once stopped.
  void retireTask(const Uuid& id);
  // Progress of chunks in flight and chunks that landed.
  void notePartial(const Uuid& id, std::uint64_t generation, std::int64_t chunk,
                   std::int64_t bytes);
  void refreshInFlight(const Uuid& id);
  void recordChunk(const Uuid& id, std::int64_t index);
  bool isCurrent(const Uuid& id, std::uint64_t generation) const;

  // Progress.
  void recompute();

  // Holds and schedule.
  void updateHold();
  void reconsiderSchedule(bool force);
  void startNetworkWatch();
  // The ingest's drive is mounted at its path, and is the same drive when
  // the ingest recorded its volume UUID.
  bool driveIsHere(const IngestInfo& ingest) const;

  // Commands.
  struct AddCall;
  void addNext(const std::shared_ptr<AddCall>& call);
  void addWalked(const std::shared_ptr<AddCall>& call, const std::filesystem::path& handedOver,
                 const std::shared_ptr<const FolderWalker::Result>& result,
                 std::exception_ptr error);
  void cancelUploadsLater(std::vector<std::string> uploadIDs);
  void removeEntries(const std::set<Uuid>& entryIDs);

  std::shared_ptr<TrovAPI> api_;
  QueueStore& store_;
  TransferLog& log_;  // thread-safe: runs write to it directly
  Runtime runtime_;
  const Clock& clock_;
  TokenBucket limiter_;  // thread-safe
  OfficeHours officeHours_{.onlyOutside = false, .startMinute = 540, .endMinute = 1050};

  // Files handed to the file workers: running, or next in line for the
  // first worker that is done (see lineFor for how many).
  std::map<Uuid, std::unique_ptr<ItemTask>> tasks_;
  std::vector<Uuid> waitingRuns_;  // those next in line, in order
  std::uint64_t generations_ = 0;  // of runs, so a retired run's end is told apart
  std::size_t pumpFrom_ = 0;       // no idle queued item before this position
  bool draining_ = false;          // the runs' changes are being applied
  bool pumpAfterDrain_ = false;    // and a run ended among them
  bool quitting_ = false;
  std::map<Uuid, std::map<std::int64_t, std::int64_t>> partial_;
  std::vector<RateSample> samples_;
  Timer ticker_;
  Timer saveTimer_;
  bool savePending_ = false;
  // What changed since the last save.
  struct Unsaved {
    bool fresh = false;    // a new job
    bool cleared = false;  // no job any more
    bool header = false;   // the job's own fields
    std::set<Uuid> entries, removedEntries, items, removedItems;
  };
  Unsaved unsaved_;
  bool loaded_ = false;         // the saved queue was read: no job means none is saved
  bool saveWholeNext_ = false;  // a save failed: the next sends the whole job
  bool saveFailing_ = false;    // the last save failed and said so in the log
  // The start left damaged files in place; whether what read of them was
  // picked up, for when a save sets them aside.
  bool damagedPartly_ = false;
  std::map<std::string, std::string> holds_;
  bool worked_ = false;
  std::unique_ptr<NetworkMonitor> monitor_;
  // Hashed: every change a run reports finds its item here, and an ordered
  // map of ten thousand items costs a dozen comparisons and cache misses a
  // look-up.
  std::unordered_map<Uuid, std::size_t> itemIndex_;
  std::int64_t tick_ = 0;

  // Background work that is not an item: walks of add() and the
  // cancelling of dropped uploads. Stopped and joined when the engine goes.
  TaskGroup helpers_;
  // Thread-safe, and what runs use: declared before the workers, so that
  // the workers go first.
  HashAhead hashes_;
  WorkerPool chunkWorkers_;  // the chunk slots, fed in order across all files
  const UploadRun::Means means_;
  WorkerPool fileWorkers_;
  // Writes the queue off the main queue, one save after the other; absent
  // when the runtime saves on the main queue (tests).
  std::unique_ptr<WorkerPool> saver_;
  // Posted work holds this weakly and does nothing once the engine is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Where runs leave their changes for the main queue.
  const std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace trov
