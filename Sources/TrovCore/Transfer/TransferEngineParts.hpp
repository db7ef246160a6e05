#pragma once

// The engine's own pieces, shared by its source files and nothing else.

#include <algorithm>
#include <array>
#include <atomic>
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

// One file handed to the file workers: its stop, the number that tells this
// run apart from an earlier one of the same item, and whether a worker has
// taken it up (until then it waits in line behind the running ones).
struct TransferEngine::ItemTask {
  std::stop_source stop;
  std::uint64_t generation = 0;
  bool started = false;
};

// The changes of every run on their way to the main queue. Most changes
// wait: the engine's tick takes them twice a second, and the delayed save
// takes them before it writes, or they go with the next change that cannot
// wait: the first run to start after none ran, a decision needed, a save
// asked for while none is due, and a run's end while few files wait in
// line for the workers (so the main queue hands out more before the line
// runs dry). One drain is posted at a time, and the changes of every run
// that come while it waits join it, so the main queue wakes about once for
// many files however many steps each file's run reports.
class TransferEngine::Mailbox final : public std::enable_shared_from_this<Mailbox> {
 public:
  explicit Mailbox(Poster post) : post_(std::move(post)) {}
  // `outbox` has changes that no drain has taken yet; `now`: they cannot
  // wait for the tick.
  void ready(std::shared_ptr<RunOutbox> outbox, bool now);
  // On the main queue: applies every change that waits.
  void drain(TransferEngine& engine);
  // A run starts (true when none ran before it) and ends.
  bool runStarts() { return going_.fetch_add(1) == 0; }
  void runEnds() { going_.fetch_sub(1); }
  // Whether a delayed save is due: a change that asks for a save then goes
  // with it and need not wake the main queue.
  bool saveDue() const { return saveDue_.load(); }
  void setSaveDue(bool due) { saveDue_.store(due); }

 private:
  const Poster post_;
  std::atomic<int> going_{0};  // runs between their start and their end
  std::atomic<bool> saveDue_{false};
  std::mutex mutex_;  // guards the two below
  std::vector<std::shared_ptr<RunOutbox>> ready_;
  bool posted_ = false;
};

// A run's changes on their way to the main queue, in order. A change that
// finds the last batch still waiting joins it, so the main queue takes a
// run's changes a batch at a time; progress notes of a chunk keep only their
// latest count.
class TransferEngine::RunOutbox final : public UploadRun::Reporter,
                                        public std::enable_shared_from_this<RunOutbox> {
 public:
  // Made on the main queue, which also drains it: the room for the changes
  // is the main queue's own, so a run reports its steps without allocating
  // and the main queue never frees what a worker's heap gave.
  RunOutbox(std::shared_ptr<Mailbox> mailbox, Uuid id, std::uint64_t generation)
      : mailbox_(std::move(mailbox)), id_(id), generation_(generation) {
    waiting_.reserve(kSteps);
    spare_.reserve(kSteps);
  }

  void started() override;
  void change(std::function<void(TransferItem&)> edit, bool saveSoon) override;
  void hashing(std::optional<std::int64_t> bytesRead) override;
  void chunkMoving(std::int64_t index, std::int64_t bytes) override;
  void chunkLanded(std::int64_t index) override;
  void chunksDropped() override;
  void decisionNeeded(const std::string& name) override;
  void hashed(const HashAhead::Hashed& made, bool readWhole) override;
  void uploading(const std::string& uploadID, std::int64_t chunkSize,
                 std::vector<std::int64_t> done) override;
  // The last word of a run: how it ended; `now`: the main queue is to hear
  // of it at once.
  void ended(std::string name, std::string path, std::exception_ptr error, bool cancelled,
             bool now);
  // On the main queue: applies what waits.
  void drain(TransferEngine& engine);

 private:
  // One change on its way. Kept as data rather than as a callable, so that
  // a step of the run's own costs the worker no allocation and the main
  // queue no free of memory another thread made. The hash and the begun
  // upload carry their text in the step itself; an edit of the caller's
  // own is a callable, which allocates once it holds more than a few words.
  struct Step {
    enum class Kind : std::uint8_t {
      started,
      edit,
      hashing,
      hashed,
      landed,
      dropped,
      decision,
      ended,
      hashTaken,
      uploading
    };
    // Room for a hash's 64 hex digits, or an upload's id of up to as many.
    static constexpr std::size_t kText = 64;
    explicit Step(Kind kind, std::int64_t number = 0) : kind(kind), number(number) {}
    Step(std::function<void(TransferItem&)> edit, bool saveSoon)
        : kind(Kind::edit), saveSoon(saveSoon), edit(std::move(edit)) {}
    Step(Kind kind, std::string_view held, std::int64_t number)
        : kind(kind), textSize(static_cast<std::uint8_t>(held.size())), number(number) {
      std::copy(held.begin(), held.end(), text.begin());
    }
    std::string_view heldText() const { return {text.data(), textSize}; }
    Kind kind;
    bool saveSoon = false;   // edit, uploading: ask for a save
    bool readWhole = false;  // hashTaken
    std::uint8_t textSize = 0;
    // hashing: bytes read; landed: the chunk; hashTaken: the size;
    // uploading: the chunk size
    std::int64_t number = 0;
    double mtime = 0;                // hashTaken
    std::array<char, kText> text{};  // hashTaken: the hash; uploading: the id
    std::function<void(TransferItem&)> edit{};
  };
  // Whether a change that asks for a save must reach the main queue now:
  // no delayed save is due to take it.
  bool saveCannotWait() const;
  // `now`: the change cannot wait for the tick.
  void add(Step step, bool now = false);
  void apply(TransferEngine& engine, Step& step);
  // Tells the mailbox of the batch: when it is new, or must go now and has
  // not been sent for yet.
  void tell(bool first, bool now);

  // Weak: the mailbox keeps ready outboxes, and one that no drain reaches
  // (the engine went first) must not keep the pair alive.
  const std::weak_ptr<Mailbox> mailbox_;
  const Uuid id_;
  const std::uint64_t generation_;
  // The steps of a small file's run: start, hash, begin, chunk, check,
  // checking's end of the chunks, verified, end. (Its chunk reports no
  // progress: it goes in one piece.)
  static constexpr std::size_t kSteps = 8;
  using Moving = std::vector<std::pair<std::int64_t, std::int64_t>>;  // chunk → latest count
  std::mutex mutex_;                                                  // guards the five below
  std::vector<Step> waiting_;
  Moving moving_;        // in no order
  bool listed_ = false;  // the mailbox knows of the waiting batch
  bool urgent_ = false;  // and a drain was asked for it
  // What the decision and the end say; each is set once, before its step
  // is added, and read by the drain that takes that step.
  std::string decisionName_;
  struct End {
    std::string name, path;
    std::exception_ptr error;
    bool cancelled = false;
  } end_;
  // On the main queue: the room the next drain swaps in for what waits.
  std::vector<Step> spare_;
  Moving spareMoving_;
};

}  // namespace trov
