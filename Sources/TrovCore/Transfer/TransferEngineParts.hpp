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

// The changes of every run on their way to the main queue. One drain is
// posted at a time: runs whose changes come while it waits join it, so the
// main queue wakes once for what several runs did meanwhile.
class TransferEngine::Mailbox final : public std::enable_shared_from_this<Mailbox> {
 public:
  explicit Mailbox(Poster post) : post_(std::move(post)) {}
  // `outbox` has changes that no posted drain knows of yet.
  void ready(std::shared_ptr<RunOutbox> outbox);

 private:
  void drain(TransferEngine& engine);

  const Poster post_;
  std::mutex mutex_;  // guards the two below
  std::vector<std::shared_ptr<RunOutbox>> ready_;
  bool posted_ = false;
};

// A run's changes on their way to the main queue, in order. A change that
// finds the last batch still waiting joins it instead of posting again, so a
// busy main queue takes a run's changes a batch at a time; progress notes of
// a chunk keep only their latest count.
class TransferEngine::RunOutbox final : public UploadRun::Reporter,
                                        public std::enable_shared_from_this<RunOutbox> {
 public:
  RunOutbox(std::shared_ptr<Mailbox> mailbox, Uuid id, std::uint64_t generation)
      : mailbox_(std::move(mailbox)), id_(id), generation_(generation) {}

  void change(std::function<void(TransferItem&)> edit, bool saveSoon) override;
  void hashing(std::optional<std::int64_t> bytesRead) override;
  void chunkMoving(std::int64_t index, std::int64_t bytes) override;
  void chunkLanded(std::int64_t index) override;
  void chunksDropped() override;
  void decisionNeeded(const std::string& name) override;
  // The last word of a run: how it ended.
  void ended(TransferItem item, std::string path, std::exception_ptr error, bool cancelled);
  // On the main queue: applies what waits.
  void drain(TransferEngine& engine);

 private:
  using Change = std::function<void(TransferEngine&)>;
  void add(Change change);
  // Tells the mailbox after a change joined a batch that none knows of.
  void readyIf(bool first);

  // Weak: the mailbox keeps ready outboxes, and one that no drain reaches
  // (the engine went first) must not keep the pair alive.
  const std::weak_ptr<Mailbox> mailbox_;
  const Uuid id_;
  const std::uint64_t generation_;
  std::mutex mutex_;  // guards the three below
  std::vector<Change> waiting_;
  std::map<std::int64_t, std::int64_t> moving_;  // chunk → latest count
  bool posted_ = false;                          // the mailbox knows of the waiting batch
};

}  // namespace trov
