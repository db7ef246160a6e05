#include "TrovCore/Model/SharedSync.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "Platform/Files.hpp"
#include "Platform/Json.hpp"
#include "TrovCore/Model/ContainerFile.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

namespace trov {

namespace {

namespace fs = std::filesystem;
using Ops = std::vector<SyncOp>;
using Steady = std::chrono::steady_clock;

constexpr double sendingFor = 600;      // then waiting
constexpr double waitingFor = 3600;     // then a problem
constexpr double problemFor = 259'200;  // then no longer read

std::atomic<std::int64_t> progressEveryMs{1000};

double age(Date now, Date then) {
  return Seconds(now - then).count();
}

SyncOp* first(Ops& ops, std::string_view id) {
  auto it = std::find_if(ops.begin(), ops.end(),
                         [&](const SyncOp& op) { return sameSyncOpID(op.id, id); });
  return it == ops.end() ? nullptr : &*it;
}

Ops readOps(const fs::path& folder) {
  return container::read<Ops>(folder / SharedSync::fileName).value_or(Ops{});
}

struct Progress {
  std::string id;
  std::int64_t done = 0;
  std::int64_t bytes = 0;  // below 1: left as it is
  Date now;

  void apply(Ops& ops) const {
    if (SyncOp* op = first(ops, id)) {
      op->done = done;
      if (bytes >= 1) op->bytes = bytes;
      op->touched = now;
    }
  }
};

// Where a waiting caller learns that its change was written.
struct Outcome {
  bool done = false;
  bool written = false;
};

// One change waiting for a write: a caller's, or an operation's latest progress.
struct Step {
  SharedSync::Change change;
  std::optional<Progress> progress;
  Outcome* outcome = nullptr;  // none for progress: nobody waits for it

  void apply(Ops& ops) const {
    if (progress)
      progress->apply(ops);
    else
      change(ops);
  }
};

// The changes this process has for one folder's sync.json, and the one
// thread at a time that writes them.
class Writes {
 public:
  bool change(const fs::path& folder, SharedSync::Change change) {
    Outcome mine;
    std::unique_lock lock(mutex_);
    queue_.push_back(Step{std::move(change), std::nullopt, &mine});
    progressFrom_ = queue_.size();
    while (!mine.done) {
      if (writing_)
        written_.wait(lock);
      else
        write(lock, folder);
    }
    return mine.written;
  }

  void progress(const fs::path& folder, Progress progress) {
    std::unique_lock lock(mutex_);
    // Only progress stands after progressFrom_, and progress of other
    // operations does not touch this one: the latest step can take the
    // place of an earlier one still waiting.
    const auto waiting = std::find_if(
        queue_.begin() + static_cast<std::ptrdiff_t>(progressFrom_), queue_.end(),
        [&](const Step& step) { return sameSyncOpID(step.progress->id, progress.id); });
    if (waiting == queue_.end()) {
      queue_.push_back(Step{{}, std::move(progress), nullptr});
    } else {
      if (progress.bytes < 1) progress.bytes = waiting->progress->bytes;
      waiting->progress = std::move(progress);
    }
    const auto every = std::chrono::milliseconds(progressEveryMs.load());
    if (!writing_ && Steady::now() - lastWrite_ >= every) write(lock, folder);
  }

  // Writes the progress that waits, if any, now.
  void flush(const fs::path& folder) {
    std::unique_lock lock(mutex_);
    written_.wait(lock, [&] { return !writing_; });
    if (!queue_.empty()) write(lock, folder);
  }

  // The progress that waits, applied to `ops` as read from the file: this
  // process reads what it wrote.
  void applyWaiting(Ops& ops) {
    std::lock_guard lock(mutex_);
    for (const Step& step : queue_)
      if (step.progress) step.progress->apply(ops);
  }

 private:
  // Writes everything queued, with `lock` held only around the queue.
  void write(std::unique_lock<std::mutex>& lock, const fs::path& folder) {
    std::vector<Step> batch = std::exchange(queue_, {});
    progressFrom_ = 0;
    writing_ = true;
    const bool waited = std::any_of(batch.begin(), batch.end(),
                                    [](const Step& step) { return step.outcome != nullptr; });
    lock.unlock();
    bool written = false;
    try {
      written =
          writeFile(folder, batch, waited ? Lasting::throughCrash : Lasting::throughProcessDeath);
    } catch (const std::exception&) {
      written = false;  // a change that throws leaves the file as it was
    }
    lock.lock();
    writing_ = false;
    lastWrite_ = Steady::now();
    for (const Step& step : batch)
      if (step.outcome) *step.outcome = Outcome{true, written};
    written_.notify_all();
  }

  static bool writeFile(const fs::path& folder, const std::vector<Step>& batch, Lasting lasting) {
    container::makeFolder(folder);  // a failure shows when the lock cannot be opened
    return container::underLock(folder, SharedSync::lockName,
                                [&] {
                                  Ops ops = readOps(folder);
                                  for (const Step& step : batch) step.apply(ops);
                                  if (ops.size() > SharedSync::keep)
                                    ops.erase(ops.begin(), ops.end() - SharedSync::keep);
                                  return container::write(folder / SharedSync::fileName,
                                                          json::encode(ops), 0600, lasting);
                                })
        .value_or(false);
  }

  std::mutex mutex_;
  std::condition_variable written_;
  std::vector<Step> queue_;
  std::size_t progressFrom_ = 0;  // queue_ holds only progress from here on
  bool writing_ = false;
  Steady::time_point lastWrite_{};
};

Writes& writesOf(const fs::path& folder) {
  static std::mutex mutex;
  // One per folder this process writes to, left at exit: a thread may
  // still be writing then.
  static auto* all = new std::map<fs::path, std::unique_ptr<Writes>>;
  std::lock_guard lock(mutex);
  auto& writes = (*all)[folder];
  if (!writes) writes = std::make_unique<Writes>();
  return *writes;
}

}  // namespace

std::vector<SyncOp> SharedSync::read(const Folder& folder, Date now) {
  if (!folder) return {};
  Ops ops = readOps(*folder);
  writesOf(*folder).applyWaiting(ops);
  Ops out;
  for (auto& op : ops) {
    if (auto settled = settle(std::move(op), now)) out.push_back(std::move(*settled));
  }
  return out;
}

std::optional<SyncOp> SharedSync::settle(SyncOp op, Date now) {
  if (op.state == SyncOp::State::sending) {
    if (age(now, op.touched) <= sendingFor) return op;
    op.state = SyncOp::State::waiting;
    op.reason = std::string(SyncProblem::carryOn);
    if (!op.stoppedAt) op.stoppedAt = op.touched;
  }
  if (op.state == SyncOp::State::waiting) {
    if (!op.stoppedAt || age(now, *op.stoppedAt) <= waitingFor) return op;
    op.state = SyncOp::State::problem;
    op.reason = std::string(SyncProblem::stuck);
  }
  if (age(now, op.touched) > problemFor) return std::nullopt;
  return op;
}

bool SharedSync::update(const Folder& folder, const Change& change) {
  if (!folder) return false;
  return writesOf(*folder).change(*folder, change);
}

void SharedSync::flush(const Folder& folder) {
  if (folder) writesOf(*folder).flush(*folder);
}

std::chrono::milliseconds SharedSync::progressEvery() {
  return std::chrono::milliseconds(progressEveryMs.load());
}

void SharedSync::setProgressEvery(std::chrono::milliseconds every) {
  progressEveryMs = every.count();
}

void SharedSync::begin(const SyncOp& op, const Folder& folder) {
  update(folder, [&](Ops& ops) {
    if (SyncOp* old = first(ops, op.id)) {
      old->state = SyncOp::State::sending;
      old->reason.reset();
      old->bytes = std::max(old->bytes, op.bytes);
      old->done = 0;
      old->touched = op.touched;
    } else {
      ops.push_back(op);
    }
  });
}

void SharedSync::progress(std::string_view id, std::int64_t done, std::int64_t bytes,
                          const Folder& folder, Date now) {
  if (folder) writesOf(*folder).progress(*folder, Progress{std::string(id), done, bytes, now});
}

void SharedSync::finish(std::string_view id, const std::optional<ActivityEntry>& lately,
                        const Folder& folder, Date now) {
  update(folder, [&](Ops& ops) {
    std::erase_if(ops, [&](const SyncOp& op) { return sameSyncOpID(op.id, id); });
  });
  // After the lock is released: recent activity has a lock of its own.
  if (lately) SharedActivity::note(*lately, folder, now);
}

void SharedSync::stop(std::string_view id, const SyncProblem& as, const Folder& folder, Date now) {
  update(folder, [&](Ops& ops) {
    if (SyncOp* op = first(ops, id)) {
      op->state = as.state;
      op->reason = as.reason;
      op->touched = now;
      if (!op->stoppedAt) op->stoppedAt = now;
    }
  });
}

void SharedSync::forget(const std::set<std::string>& ids, const Folder& folder) {
  update(folder, [&](Ops& ops) {
    std::erase_if(ops, [&](const SyncOp& op) {
      return std::any_of(ids.begin(), ids.end(),
                         [&](const std::string& id) { return sameSyncOpID(op.id, id); });
    });
  });
}

void SharedSync::clear(const Folder& folder) {
  if (folder) container::remove(*folder / fileName);
}

}  // namespace trov
