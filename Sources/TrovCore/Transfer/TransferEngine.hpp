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
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Calendar.hpp"
#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/NetworkMonitor.hpp"
#include "Platform/Published.hpp"
#include "Platform/Uuid.hpp"
#include "TrovCore/Model/IngestInfo.hpp"
#include "TrovCore/Model/OfficeHours.hpp"
#include "TrovCore/Model/QueueStore.hpp"
#include "TrovCore/Model/RefusedToken.hpp"
#include "TrovCore/Model/TransferJob.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/ChunkPlan.hpp"
#include "TrovCore/Transfer/FolderWalker.hpp"
#include "TrovCore/Limits/TokenBucket.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

class TransferEngineChunkSlots;

// The application's upload queue: owns the one upload job, runs each queued
// file through hashing, begin, chunks, finish and the service's check, holds
// the queue while something stands in the way, saves the job so it survives
// a quit, and tells the application what happened.
//
// Threads: every member is used on the main queue only, except where a
// comment says otherwise. Each running file is a worker thread doing the
// blocking calls and posting its changes back to the main queue; chunks go
// through a fixed set of chunk slot threads fed in order. Every stop is a
// std::stop_token, so a hold, a pause or quitting ends the work at its next
// blocking call.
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
  using Event = std::variant<JobFinished, ItemFailed, DecisionNeeded, SignedOut, NoToken>;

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
  };

  // Hold keys, in the order that decides which message is shown.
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
  Published<std::optional<TransferJob>> job;
  Published<Overall> overall;
  Published<std::map<Uuid, EntryProgress>> entryProgress;
  Published<std::map<Uuid, std::int64_t>> hashingBytes;
  Published<std::map<Uuid, std::int64_t>> inFlightBytes;
  Published<std::optional<std::string>> hold;
  Published<std::set<Uuid>> activeItemIDs;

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

  // ---- job commands -----------------------------------------------------------

  void ensureJob(const std::string& title, const std::string& destination,
                 const std::string& clientName);
  void setTitle(const std::string& title);
  void setDestination(const std::string& destination);
  void setIngest(const std::optional<IngestInfo>& ingest);
  void ingestReported();
  void setClientName(const std::string& clientName);
  // Walks the paths one after the other off the main queue, adds what they
  // hold and then calls `done` with the number of files added.
  void add(std::vector<std::filesystem::path> urls, std::function<void(std::int64_t)> done = {});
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
  struct Run;
  struct ChunkGroup;
  class Poster;

  // Lifecycle, pump and saving.
  void scheduleSave();
  void saveNow();
  void pump();
  void finishIfIdle();
  void cancelAllTasks();
  void rebuildIndex();
  void onTick();
  void send(const Event& event);
  Poster poster() const;

  // Item pipeline: startRun and the end of a run on the main queue, the rest
  // on the item's worker thread.
  void startRun(const Uuid& id, const ItemTask* task);
  void set(const Uuid& id, const std::function<void(TransferItem&)>& change);
  void taskEnded(const Uuid& id, const ItemTask* task);
  // Takes the task out of `tasks_` without waiting for its thread, which
  // ends by itself once cancelled.
  void retireTask(const Uuid& id);
  void runItem(Run& run, const Poster& post);
  void hash(Run& run, const Poster& post);
  void endRunWithError(const Run& run, std::exception_ptr error, bool cancelled);

  // Chunks and retries, on the item's worker thread.
  template <class T>
  T retrying(const Run& run, const std::string& label, const std::function<T()>& step);
  void sendChunks(const Run& run, const Poster& post, const std::string& uploadID,
                  const ChunkPlan& plan, const std::vector<std::int64_t>& missing);
  void sendOneChunk(const Run& run, const Poster& post, ChunkGroup& group,
                    const std::string& uploadID, const ChunkPlan& plan, std::int64_t index);
  UploadStatus finishAndWait(const Run& run, const std::string& uploadID);
  double retryPause(const Run& run, std::int64_t attempt) const;
  // Main queue: progress of chunks in flight and chunks that landed.
  void notePartial(const Uuid& id, std::int64_t chunk, std::int64_t bytes);
  void refreshInFlight(const Uuid& id);
  void recordChunk(const Uuid& id, std::int64_t index);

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
  void addWalked(const std::shared_ptr<AddCall>& call, const std::filesystem::path& url,
                 const std::shared_ptr<const Walker::Result>& result, std::exception_ptr error);
  void cancelUploadsLater(std::vector<std::string> uploadIDs);
  // Runs work off the main queue on a thread the engine joins when it goes;
  // the stop token fires then.
  void spawnHelper(std::function<void(std::stop_token)> work);

  std::shared_ptr<TrovAPI> api_;
  QueueStore& store_;
  TransferLog& log_;  // thread-safe: workers write to it directly
  Runtime runtime_;
  const Clock& clock_;
  TokenBucket limiter_;  // thread-safe
  OfficeHours officeHours_{.onlyOutside = false, .startMinute = 540, .endMinute = 1050};

  std::map<Uuid, std::unique_ptr<ItemTask>> tasks_;
  std::vector<std::unique_ptr<ItemTask>> retired_;  // cancelled, ending on their own
  bool quitting_ = false;
  std::map<Uuid, std::map<std::int64_t, std::int64_t>> partial_;
  std::vector<std::pair<MonoTime, std::int64_t>> samples_;
  Timer ticker_;
  Timer saveTimer_;
  bool savePending_ = false;
  bool saveFailing_ = false;  // the last save failed and said so in the log
  std::map<std::string, std::string> holds_;
  bool worked_ = false;
  std::unique_ptr<NetworkMonitor> monitor_;
  std::map<Uuid, std::size_t> itemIndex_;
  std::int64_t tick_ = 0;

  // Background work that is not an item: walks of add() and the
  // cancelling of dropped uploads. Joined when the engine goes.
  struct Helper {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::vector<Helper> helpers_;
  std::unique_ptr<TransferEngineChunkSlots> slots_;  // thread-safe
  // Posted work holds this weakly and does nothing once the engine is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace trov
