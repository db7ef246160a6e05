#pragma once

// The engine's own pieces, shared by its source files and nothing else.

#include <algorithm>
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

// One running file: its stop and the number that tells this run apart from
// an earlier one of the same item.
struct TransferEngine::ItemTask {
  std::stop_source stop;
  std::uint64_t generation = 0;
};

// A run's changes on their way to the main queue, in order. A change that
// finds the last batch still waiting joins it instead of posting again, so a
// busy main queue takes a run's changes a batch at a time; progress notes of
// a chunk keep only their latest count.
class TransferEngine::RunOutbox final : public UploadRun::Reporter,
                                        public std::enable_shared_from_this<RunOutbox> {
 public:
  RunOutbox(Poster post, Uuid id, std::uint64_t generation)
      : post_(std::move(post)), id_(id), generation_(generation) {}

  void change(std::function<void(TransferItem&)> edit, bool saveSoon) override;
  void hashing(std::optional<std::int64_t> bytesRead) override;
  void chunkMoving(std::int64_t index, std::int64_t bytes) override;
  void chunkLanded(std::int64_t index) override;
  void chunksDropped() override;
  void decisionNeeded(const std::string& name) override;
  // The last word of a run: how it ended.
  void ended(TransferItem item, std::string path, std::exception_ptr error, bool cancelled);

 private:
  using Change = std::function<void(TransferEngine&)>;
  void add(Change change);
  void drain(TransferEngine& engine);

  const Poster post_;
  const Uuid id_;
  const std::uint64_t generation_;
  std::mutex mutex_;  // guards the three below
  std::vector<Change> waiting_;
  std::map<std::int64_t, std::int64_t> moving_;  // chunk → latest count
  bool posted_ = false;
};

}  // namespace trov
