/*
 * Sends files through a real TransferEngine and reports how long the sending took and what the
 * upload calls cost. runEngine puts TimedTrovAPI between the engine and the HTTP client, so the
 * engine's calls pass a clock on their way to the service. The engine is made, used and destroyed
 * in closures posted to one queue, while the calling thread waits on promises, first for the end
 * of the job and then for the end of the engine. The timings share one mutex, as calls may
 * overlap. Without the engine's headers, the same two functions are built as stubs.
 */
#include "EngineRun.hpp"

#include "Platform/Json.hpp"

#if __has_include("TrovCore/Transfer/TransferEngine.hpp") && \
                  __has_include("TrovCore/Service/HTTPTrovAPI.hpp")
// Both headers must be found, since the code below uses the engine and the client together. With
// only one of them, the stubs at the end are built.
#define TROV_BENCH_ENGINE 1
#else
#define TROV_BENCH_ENGINE 0
#endif

#include <stdexcept>

#if TROV_BENCH_ENGINE
#include <algorithm>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "Platform/MainQueue.hpp"
#include "TrovCore/Model/QueueStore.hpp"
#include "TrovCore/Nodes/LANRouter.hpp"
#include "TrovCore/Service/HTTPTrovAPI.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace fs = std::filesystem;
#endif

namespace trov::bench {

#if TROV_BENCH_ENGINE

namespace {

// The service client with a stopwatch on the four calls of the upload road;
// everything else passes straight through.
class TimedTrovAPI final : public TrovAPI {
 public:
  explicit TimedTrovAPI(std::shared_ptr<TrovAPI> inner) : inner_(std::move(inner)) {}

  struct Tally {
    std::int64_t count = 0;
    double seconds = 0;
    double first = 0;  // when the first call began
    double last = 0;   // when the last one ended
  };

  // From here the marks of report() are counted.
  void setZero(double zero) {
    // Taken because report() reads zero_ under the same lock, possibly from another thread.
    std::lock_guard lock(mutex_);
    zero_ = zero;
  }

  // Holds the lock for the whole answer, so that its numbers belong to one moment even while calls
  // are still running.
  Json report() const {
    std::lock_guard lock(mutex_);
    auto tally = [](const Tally& t) { return Json{{"count", t.count}, {"seconds", t.seconds}}; };
    // A time of 0 means that no such call was recorded, and gives null instead of a negative
    // number. With zero_ at 100.0, a call at 102.5 is marked 2.5.
    auto mark = [&](double at) { return at > 0 ? Json(at - zero_) : Json(); };
    return {{"calls",
             {{"begin", tally(begin_)},
              {"putChunk", tally(putChunk_)},
              {"finish", tally(finish_)},
              {"status", tally(status_)}}},
            {"chunkWindowSeconds", putChunk_.count ? lastChunkEnd_ - firstChunkStart_ : 0.0},
            // Seconds from the add: the first call of each kind began, the
            // last one ended. For one file, the phases of its road.
            {"marks",
             {{"firstBegin", mark(begin_.first)},
              {"lastBeginEnd", mark(begin_.last)},
              {"firstChunk", mark(firstChunkStart_)},
              {"lastChunkEnd", mark(lastChunkEnd_)},
              {"firstFinish", mark(finish_.first)},
              {"lastFinishEnd", mark(finish_.last)},
              {"firstStatus", mark(status_.first)},
              {"lastStatusEnd", mark(status_.last)}}},
            {"chunkBytes", chunkBytes_},
            {"steadyRate", steadyRate()}};
  }

  // Runs one call of the road and adds its time to `tally`.
  template <class F>
  auto timed(Tally& tally, F&& call) {
    // The clock is read and the call made without the lock, so calls on other threads can run
    // meanwhile. Holding it here would send them one after another and spoil the measurement. A
    // call that throws adds nothing to the tally.
    double start = monotonicSeconds();
    auto result = call();
    double end = monotonicSeconds();
    std::lock_guard lock(mutex_);
    if (tally.count++ == 0) tally.first = start;
    // This is a sum over calls, not time passed: two calls of 2 s side by side add 4 s.
    tally.seconds += end - start;
    // Threads can reach the lock in another order than their calls ended, so the latest end is
    // kept, not the most recent one written.
    tally.last = std::max(tally.last, end);
    return result;
  }

  using TrovAPI::children;
  using TrovAPI::createShare;

  void sendDiagnostics(const DiagnosticsReport& report, std::stop_token stop) override {
    inner_->sendDiagnostics(report, stop);
  }
  WhoAmI whoami(std::stop_token stop) override { return inner_->whoami(stop); }
  DeviceClaim claim(const std::string& code, const std::string& deviceName,
                    std::stop_token stop) override {
    return inner_->claim(code, deviceName, stop);
  }
  DeviceBegin beginDeviceSignIn(const std::string& deviceName, std::stop_token stop) override {
    return inner_->beginDeviceSignIn(deviceName, stop);
  }
  DevicePoll pollDeviceSignIn(const std::string& nonce, std::stop_token stop) override {
    return inner_->pollDeviceSignIn(nonce, stop);
  }
  std::vector<TrovFolder> folders(const std::string& path, std::stop_token stop) override {
    return inner_->folders(path, stop);
  }
  std::vector<std::string> tags(std::stop_token stop) override { return inner_->tags(stop); }
  std::int64_t tagFiles(const std::vector<std::string>& paths, const std::vector<std::string>& tags,
                        std::stop_token stop) override {
    return inner_->tagFiles(paths, tags, stop);
  }
  TrovShare createShare(const ShareRequest& request, std::stop_token stop) override {
    return inner_->createShare(request, stop);
  }
  bool sharesSupported(std::stop_token stop) override { return inner_->sharesSupported(stop); }
  std::vector<TrovJob> findJobs(const std::string& query, std::stop_token stop) override {
    return inner_->findJobs(query, stop);
  }
  std::int64_t fileAgainstJob(const std::vector<std::string>& paths, std::int64_t jobID,
                              std::stop_token stop) override {
    return inner_->fileAgainstJob(paths, jobID, stop);
  }
  std::string createFolder(const std::string& path, std::stop_token stop) override {
    return inner_->createFolder(path, stop);
  }
  TrovItem item(std::int64_t id, std::stop_token stop) override { return inner_->item(id, stop); }
  TrovItem item(const std::string& path, std::stop_token stop) override {
    return inner_->item(path, stop);
  }
  std::optional<BinnedItem> binned(const std::string& path, std::stop_token stop) override {
    return inner_->binned(path, stop);
  }
  ChildAnswer child(std::int64_t parent, const std::string& name, std::stop_token stop) override {
    return inner_->child(parent, name, stop);
  }
  TrovPage children(std::int64_t folder, const std::string& cursor, std::int64_t limit, bool ahead,
                    std::stop_token stop) override {
    return inner_->children(folder, cursor, limit, ahead, stop);
  }
  TrovChanges changes(std::int64_t under, const std::optional<std::string>& since,
                      std::int64_t limit, std::stop_token stop) override {
    return inner_->changes(under, since, limit, stop);
  }
  std::shared_ptr<TrovDownload> download(std::int64_t id,
                                         const std::filesystem::path& to) override {
    return inner_->download(id, to);
  }
  std::string rename(const std::string& path, const std::string& to,
                     std::stop_token stop) override {
    return inner_->rename(path, to, stop);
  }
  std::string move(const std::string& path, const std::string& toFolder,
                   std::stop_token stop) override {
    return inner_->move(path, toFolder, stop);
  }
  std::string bin(const std::string& path, std::stop_token stop) override {
    return inner_->bin(path, stop);
  }
  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::stop_token stop) override {
    // Both overloads of begin add to the same tally, and each passes its arguments to the matching
    // overload of inner_.
    return timed(begin_, [&] { return inner_->begin(path, size, sha256, mtime, replace, stop); });
  }
  BeginResult begin(const std::string& path, std::int64_t size, const std::string& sha256,
                    double mtime, bool replace, std::optional<std::int64_t> ingestID,
                    const std::optional<std::string>& source, std::stop_token stop) override {
    return timed(begin_, [&] {
      return inner_->begin(path, size, sha256, mtime, replace, ingestID, source, stop);
    });
  }
  IngestStart ingestBegin(const std::string& drive, const std::string& destination,
                          std::int64_t files, std::int64_t bytes, bool emailMe,
                          std::stop_token stop) override {
    return inner_->ingestBegin(drive, destination, files, bytes, emailMe, stop);
  }
  void ingestFinish(std::int64_t id, const std::vector<IngestFile>& skipped,
                    const std::vector<std::string>& leftOut, const std::vector<IngestFile>& notSent,
                    std::stop_token stop) override {
    inner_->ingestFinish(id, skipped, leftOut, notSent, stop);
  }
  void putChunk(const std::string& uploadID, std::int64_t index, const std::filesystem::path& file,
                std::int64_t offset, std::int64_t length, TokenBucket* limiter,
                const ChunkProgress& progress, std::stop_token stop) override {
    // putChunk returns nothing and reports progress on its way, so it goes through timedChunk;
    // timed() needs a result to hand back. The callback given to inner_ is the counting one, which
    // calls the caller's own in turn.
    timedChunk(length, progress, [&](const ChunkProgress& counted) {
      inner_->putChunk(uploadID, index, file, offset, length, limiter, counted, stop);
    });
  }
  void putChunk(const std::string& uploadID, std::int64_t index, const std::filesystem::path& file,
                std::int64_t offset, std::span<const std::byte> bytes, TokenBucket* limiter,
                const ChunkProgress& progress, std::stop_token stop) override {
    // This overload has no length argument, so the size of the span is what counts towards
    // chunkBytes_.
    timedChunk(static_cast<std::int64_t>(bytes.size()), progress,
               [&](const ChunkProgress& counted) {
                 inner_->putChunk(uploadID, index, file, offset, bytes, limiter, counted, stop);
               });
  }
  std::string finish(const std::string& uploadID, std::stop_token stop) override {
    return timed(finish_, [&] { return inner_->finish(uploadID, stop); });
  }
  UploadStatus status(const std::string& uploadID, std::stop_token stop) override {
    return timed(status_, [&] { return inner_->status(uploadID, stop); });
  }
  void cancel(const std::string& uploadID, std::stop_token stop) override {
    inner_->cancel(uploadID, stop);
  }

 private:
  // Times one chunk sent by `send`, which reports its bytes through the
  // callback it is given.
  template <class Send>
  void timedChunk(std::int64_t length, const ChunkProgress& progress, const Send& send) {
    double start = monotonicSeconds();
    {
      // The first start is noted before anything is sent, with a flag of its own, because
      // putChunk_.count only rises once a chunk has ended.
      std::lock_guard lock(mutex_);
      if (!chunkStarted_) firstChunkStart_ = start;
      chunkStarted_ = true;
    }
    // Every report of bytes handed over, as one running sum over all chunks.
    std::int64_t reported = 0;
    // The callback gets the bytes of this chunk so far, not the bytes since the last report, so
    // only the difference is added. Reports of 100 and then 250 add 100 and 150. If a count goes
    // back, the difference is negative and the sum falls with it.
    send([&](std::int64_t bytes) {
      {
        std::lock_guard lock(mutex_);
        handedOver_ += bytes - reported;
        // The time is read under the lock, so samples_ stays in order of time across threads.
        // steadyRate() relies on that when it takes the front and back as the ends of the sending.
        samples_.emplace_back(monotonicSeconds(), handedOver_);
      }
      reported = bytes;
      // Called after the lock is released, so that the caller's callback neither holds up other
      // chunks nor can block on mutex_.
      progress(bytes);
    });
    double end = monotonicSeconds();
    // Reached only when send returned, so a chunk that threw is missing from the count, the
    // seconds and chunkBytes_, though the bytes it reported stay in samples_.
    std::lock_guard lock(mutex_);
    ++putChunk_.count;
    putChunk_.seconds += end - start;
    lastChunkEnd_ = std::max(lastChunkEnd_, end);
    chunkBytes_ += length;
  }

  std::shared_ptr<TrovAPI> inner_;
  // Guards all the fields below it. It is mutable because report() is const and has to lock it.
  mutable std::mutex mutex_;
  // For putChunk_ only count and seconds are kept; the chunk marks come from firstChunkStart_ and
  // lastChunkEnd_.
  Tally begin_, putChunk_, finish_, status_;
  bool chunkStarted_ = false;
  double zero_ = 0;
  double firstChunkStart_ = 0, lastChunkEnd_ = 0;
  std::int64_t chunkBytes_ = 0;
  std::int64_t handedOver_ = 0;
  std::vector<std::pair<double, std::int64_t>> samples_;  // (time, bytes handed over so far)

  // Bytes per second handed over in the steady middle of the sending: the
  // least-squares slope of the running sum over the middle 80% of the time,
  // which leaves out the bucket's first burst and the last pieces.
  double steadyRate() const {
    // Runs with mutex_ already held by report() and must not lock it again, as a std::mutex cannot
    // be taken twice by one thread. Fewer than three samples give 0, which here means no rate.
    if (samples_.size() < 3) return 0;
    double first = samples_.front().first, span = samples_.back().first - first;
    double n = 0, st = 0, sb = 0, stt = 0, stb = 0;
    for (const auto& [t, b] : samples_) {
      // With a span of 10 s, the samples from 1 s to 9 s after the first one are used.
      if (t < first + 0.1 * span || t > first + 0.9 * span) continue;
      double x = t - first, y = static_cast<double>(b);
      n += 1;
      // Times are counted from the first sample, which keeps the squares small and the sums
      // precise however long the clock has been running.
      st += x;
      sb += y;
      stt += x * x;
      stb += x * y;
    }
    // For samples (1 s, 100), (2 s, 200) and (3 s, 300): n is 3, st 6, sb 600, stt 14 and stb
    // 1400. So d is 3 * 14 - 36 = 6, and the slope is (4200 - 3600) / 6 = 100 bytes per second. If
    // all times are equal, d is 0 and there is no slope to give.
    double d = n * stt - st * st;
    return n >= 3 && d > 0 ? (n * stb - st * sb) / d : 0;
  }
};

}  // namespace

bool engineBuilt() {
  return true;
}

// Blocks until the job has finished or the time limit has passed, and in both cases takes the
// engine down before it returns or throws the timeout. A required key that is missing from the
// request throws from at().
Json runEngine(const Json& request) {
  const fs::path state = request.at("stateFolder").get<std::string>();
  // The folder has to exist before the store and the log are given paths in it.
  fs::create_directories(state);
  const std::string token = request.at("token");
  auto client = std::make_shared<HTTPTrovAPI>(
      request.at("baseURL").get<std::string>(),
      [token]() -> std::optional<std::string> { return token; }, std::make_shared<LANRouter>(),
      "app");
  auto api = std::make_shared<TimedTrovAPI>(client);
  QueueStore store(state / "queue.json");
  TransferLog log(state / "transfer.log", TransferLog::standardMaxBytes);
  ThreadMainQueue queue;
  TransferEngine::Runtime runtime{.queue = queue, .sleeper = SystemClock::shared()};

  std::vector<fs::path> paths;
  for (const auto& p : request.at("paths")) paths.emplace_back(p.get<std::string>());

  // Declared after the store, the log and the queue that it is given, so that it would also be
  // destroyed before them.
  std::unique_ptr<TransferEngine> engine;
  std::promise<TransferEngine::JobFinished> finished;
  double started = 0;
  queue.post([&] {
    engine = std::make_unique<TransferEngine>(api, store, log, 4, runtime);
    engine->limiter().setBytesPerSecond(request.value("bytesPerSecond", std::int64_t{0}));
    if (request.contains("pollInterval")) engine->pollInterval = request["pollInterval"];
    // Set before start() and add(), so that the end of even a very short job is not missed. Events
    // of other kinds are ignored.
    engine->onEvent = [&](const TransferEngine::Event& event) {
      if (auto* done = std::get_if<TransferEngine::JobFinished>(&event)) finished.set_value(*done);
    };
    engine->start(false);
    // add() takes nothing but paths, so the job with its destination has to be there first.
    engine->ensureJob("Benchmark", request.at("destination").get<std::string>(), "Benchmark");
    // The clock starts only here, so making and starting the engine is not part of the result. The
    // same moment becomes the zero of the marks.
    started = monotonicSeconds();
    api->setZero(started);
    engine->add(paths);
  });

  auto outcome = finished.get_future();
  auto limit = std::chrono::duration<double>(request.value("timeoutSeconds", 3600.0));
  // A timeout is only noted here. Throwing at once would leave this function while the engine and
  // the posted closures still refer to its local variables.
  bool ended = outcome.wait_for(limit) == std::future_status::ready;
  // Read before the engine is taken down, so that the teardown is not counted.
  double seconds = monotonicSeconds() - started;

  // Taken before pauseForQuit(), so that calls made while stopping stay out of the tallies as far
  // as possible.
  Json answer = api->report();
  std::promise<void> gone;
  // The totals belong to the engine, so they are read on its queue, and before reset() destroys
  // them.
  queue.post([&] {
    if (engine) {
      const auto& overall = engine->overall.get();
      answer["files"] = overall.filesTotal;
      answer["bytes"] = overall.bytesTotal;
      engine->pauseForQuit();
      engine.reset();
    }
    gone.set_value();
  });
  // The closure writes to answer and engine by reference. Until this wait is over, neither may be
  // touched here.
  gone.get_future().wait();
  queue.stop();
  // Now nothing refers to the local variables any more, and the timeout can be raised. Without
  // this check, outcome.get() below would wait without a limit.
  if (!ended)
    throw std::runtime_error("the engine did not finish within " + std::to_string(limit.count()) +
                             " s");
  auto done = outcome.get();
  answer["seconds"] = seconds;
  answer["verified"] = done.verified;
  // Everything that did not arrive as asked is one number: 1 failed, 2 conflicts and 3 skipped
  // give 6.
  answer["failed"] = done.failed + done.conflicts + done.skipped;
  return answer;
}

#else

// Lets a caller ask first, since runEngine below can only throw in this build.
bool engineBuilt() {
  return false;
}

Json runEngine(const Json&) {
  throw std::runtime_error("the transfer engine is not in this build yet");
}

#endif

}  // namespace trov::bench
