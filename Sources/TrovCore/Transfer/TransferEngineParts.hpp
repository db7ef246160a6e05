#pragma once

// The engine's own pieces, shared by its source files and nothing else.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

// Hands work from any thread to the engine on the main queue; the work is
// dropped when the engine has gone by the time it runs.
class TransferEngine::Poster {
 public:
  Poster(MainQueue& queue, std::weak_ptr<int> alive, TransferEngine* engine)
      : queue_(&queue), alive_(std::move(alive)), engine_(engine) {}

  template <class F>
  void operator()(F&& work) const {
    queue_->post([alive = alive_, engine = engine_, work = std::forward<F>(work)]() mutable {
      if (alive.lock()) work(*engine);
    });
  }

 private:
  MainQueue* queue_;
  std::weak_ptr<int> alive_;
  TransferEngine* engine_;
};

// One running file: its stop source and the worker thread doing its calls.
struct TransferEngine::ItemTask {
  std::stop_source stop;
  std::jthread thread;
};

// What one run of a file works from, taken on the main queue when it
// starts. The worker thread reads it; only `item` changes (its hash).
struct TransferEngine::Run {
  Uuid id;
  TransferItem item;
  std::optional<IngestInfo> ingest;
  std::string path;  // where the file goes in the trov
  std::filesystem::path file;
  std::shared_ptr<TrovAPI> api;
  double retryBase = 2.0;
  std::int64_t maxAttempts = 6;
  double pollInterval = 1.0;
  std::stop_token stop;
};

// The chunk sends of one file: the slots report each chunk that landed or
// the first failure, and the sender waits until every one has ended.
struct TransferEngine::ChunkGroup {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::int64_t> landed;
  std::exception_ptr failure;
  std::int64_t outstanding = 0;  // handed to the slots and not yet ended
  std::stop_source stop;         // the file's stop, or a sibling's failure
};

// The chunk slots: a fixed set of worker threads taking chunk sends in the
// order they were handed over, oldest first across all files.
class TransferEngineChunkSlots {
 public:
  using Job = std::function<void()>;

  explicit TransferEngineChunkSlots(int count);
  ~TransferEngineChunkSlots();  // lets running jobs end, drops queued ones

  void submit(const void* owner, Job job);
  // Takes back the jobs of `owner` that no slot has started; returns how
  // many.
  std::int64_t withdraw(const void* owner);

 private:
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::pair<const void*, Job>> queue_;
  std::vector<std::jthread> workers_;
};

// Throws EngineError missing when the file is gone, changed when it no
// longer has the size and modification time its hash was taken with.
void throwIfFileChanged(const std::filesystem::path& file, std::int64_t size, double mtime);

// How many times a finish is sent for one upload that the service keeps
// reporting open, before the upload counts as lost.
constexpr int kFinishesPerUpload = 3;

// A service step and a chunk are tried up to maxAttempts times for errors
// that may pass, with growing pauses; every retry gets its log line.
bool isRetried(const std::exception_ptr& error);
std::string descriptionOf(const std::exception_ptr& error);

inline double TransferEngine::retryPause(const Run& run, std::int64_t attempt) const {
  return std::min(run.retryBase * std::pow(2.0, static_cast<double>(attempt - 1)), 60.0);
}

template <class T>
T TransferEngine::retrying(const Run& run, const std::string& label,
                           const std::function<T()>& step) {
  for (std::int64_t attempt = 1;; ++attempt) {
    try {
      return step();
    } catch (...) {
      const auto error = std::current_exception();
      if (!isRetried(error) || attempt >= run.maxAttempts || run.stop.stop_requested()) throw;
      const double pause = retryPause(run, attempt);
      log_.write(label + " did not get through (" + descriptionOf(error) + "); trying again in " +
                 std::to_string(static_cast<std::int64_t>(pause)) + " s");
      runtime_.sleeper.sleep(toDuration(Seconds(pause)), run.stop);
      if (run.stop.stop_requested()) throw Cancelled();
    }
  }
}

}  // namespace trov
