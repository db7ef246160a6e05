#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/TaskGroup.hpp"
#include "TrovCore/Model/IngestInfo.hpp"
#include "TrovCore/Model/TransferItem.hpp"
#include "TrovCore/Service/TrovAPI.hpp"
#include "TrovCore/Transfer/ChunkPlan.hpp"
#include "TrovCore/Transfer/HashAhead.hpp"
#include "TrovCore/Transfer/RetryPolicy.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {

class TokenBucket;

// One file's way from queued to checked: its hash, the begin, the chunks
// the service lacks, the finish and the service's check, each service step
// under the one retry policy. It runs on one of the engine's file workers
// and its chunks on the chunk workers; it owns nothing of the engine and
// tells it every change through its Reporter. A run ends by returning when
// the file is in the trov or waits on a decision (each with its log line
// written and reported), and by throwing otherwise, for the engine to sort.
class UploadRun {
 public:
  // Files of up to this many bytes are read whole by their runs and hashed
  // from memory; larger ones are hashed ahead, or by their runs in blocks.
  // Kept small: a run waits for its own hash, while the hasher ahead hashes
  // beside the sending, and from about a hundred KiB on the hash costs more
  // than the second read it saves (1,000 files of 1 MiB hashed by their runs
  // took 1.17 times their floor, hashed ahead 1.05).
  static constexpr std::int64_t kReadWhole = 64 * 1024;

  // What the run tells the engine, in order, from the run's threads. Each
  // call hands the change on to the main queue.
  class Reporter {
   public:
    virtual ~Reporter() = default;
    // A file worker has taken the run up: the first call of every run.
    virtual void started() = 0;
    // Changes the item, found again by its id; `saveSoon` asks for a save.
    virtual void change(std::function<void(TransferItem&)> edit, bool saveSoon = false) = 0;
    // Bytes hashed so far; nothing once the hashing is over.
    virtual void hashing(std::optional<std::int64_t> bytesRead) = 0;
    virtual void chunkMoving(std::int64_t index, std::int64_t bytes) = 0;
    virtual void chunkLanded(std::int64_t index) = 0;
    // The chunks under way no longer count (the upload is gone, or sent).
    virtual void chunksDropped() = 0;
    virtual void decisionNeeded(const std::string& name) = 0;
    // The two changes every file's run makes, apart so that a reporter
    // may carry them as plain fields: the hash as the run took it
    // (`readWhole`: the file was read whole for it), and the upload the
    // service began, saved soon so that its id survives a restart. By
    // default each is a change of takeHash() or takeUpload().
    virtual void hashed(const HashAhead::Hashed& made, bool readWhole);
    virtual void uploading(const std::string& uploadID, std::int64_t chunkSize,
                           std::vector<std::int64_t> done);
  };

  // The item's side of Reporter::hashed and Reporter::uploading.
  static void takeHash(TransferItem& item, std::string_view sha256, std::int64_t size, double mtime,
                       bool readWhole);
  static void takeUpload(TransferItem& item, std::string_view uploadID, std::int64_t chunkSize,
                         std::vector<std::int64_t> done);

  // What one run works from, taken on the main queue as it starts.
  struct Setup {
    TransferItem item;
    std::optional<IngestInfo> ingest{};
    std::string path{};  // where the file goes in the trov
    std::shared_ptr<TrovAPI> api{};
    RetryPolicy retry{};
    double pollInterval = 1.0;  // seconds between status polls
    std::stop_token stop{};
  };

  // What every run of an engine shares. All of it is safe from any thread.
  struct Means {
    TransferLog& log;
    Sleeper& sleeper;  // retry pauses and status polls
    const Clock& clock;
    TokenBucket& limiter;
    WorkerPool& chunkWorkers;
    HashAhead& hashes;
  };

  UploadRun(Setup setup, const Means& means, Reporter& reporter);

  void run();

 private:
  struct ChunkGroup;

  void refreshStaleHash();
  void hash();
  // The hash of a small file read whole, whose bytes the run keeps to send;
  // nothing when it cannot be opened or has grown past reading whole.
  std::optional<HashAhead::Hashed> hashWhole();
  HashAhead::Hashed hashStreamed();
  BeginResult begin(const std::optional<std::int64_t>& ingestID,
                    const std::optional<std::string>& source);
  void sendChunks(const std::string& uploadID, const ChunkPlan& plan,
                  const std::vector<std::int64_t>& missing);
  void sendChunk(ChunkGroup& group, const std::string& uploadID, const ChunkPlan& plan,
                 std::int64_t index);
  UploadStatus finishAndWait(const std::string& uploadID);
  template <class T>
  T retrying(std::string_view step, std::string_view subject, const std::function<T()>& call);

  Setup setup_;
  const Means& means_;
  Reporter& reporter_;
  const std::filesystem::path file_;
  bool hashingShown_ = false;  // hashing progress was reported
  // A small file's bytes as read for its hash, sent from here: the file is
  // not opened and read again for its chunks. They lie in the buffer the
  // run's thread keeps for small files.
  const std::byte* held_ = nullptr;
  std::size_t heldSize_ = 0;
};

}  // namespace trov
