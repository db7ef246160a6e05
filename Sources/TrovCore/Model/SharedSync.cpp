#include "TrovCore/Model/SharedSync.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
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
// The writer thread's least pause between two writes.
constexpr auto kWriterGap = std::chrono::milliseconds(100);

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
  Outcome* outcome = nullptr;  // the caller that waits for it, if one does

  void apply(Ops& ops) const {
    if (progress)
      progress->apply(ops);
    else
      change(ops);
  }
};

// The changes this process has for one folder's sync.json, and the one
// thread at a time that writes them: a caller that waits for its change,
// or the folder's writer thread for changes nobody waits for and for
// progress once it is due.
class Writes {
 public:
  explicit Writes(fs::path folder) : folder_(std::move(folder)) {}

  bool change(SharedSync::Change change, SharedSync::Return until) {
    Outcome mine;
    std::unique_lock lock(mutex_);
    const bool wait = until == SharedSync::Return::onceWritten;
    queue_.push_back(Step{std::move(change), std::nullopt, wait ? &mine : nullptr});
    progressFrom_ = queue_.size();
    if (!wait) {
      startWriter();
      changed_.notify_all();
      return true;
    }
    while (!mine.done) {
      if (writing_)
        changed_.wait(lock);
      else
        write(lock);
    }
    return mine.written;
  }

  void progress(Progress progress) {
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
    if (!writing_ && Steady::now() >= progressDue()) {
      write(lock);
    } else {
      startWriter();
      changed_.notify_all();
    }
  }

  // Writes whatever waits, progress too, and returns once it is written.
  void flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !writing_; });
    if (!queue_.empty()) write(lock);
  }

  // What waits and what is being written, applied to `ops` as read from
  // the file: this process reads what it wrote. (Applied again over a file
  // that has it already, a change comes out the same.)
  void applyWaiting(Ops& ops) {
    std::lock_guard lock(mutex_);
    for (const Step& step : inFlight_) step.apply(ops);
    for (const Step& step : queue_) step.apply(ops);
  }

 private:
  Steady::time_point progressDue() const {
    return lastWrite_ + std::chrono::milliseconds(progressEveryMs.load());
  }

  // The writer thread, started when first needed (and again in a child
  // process, which has no threads of its parent's). It never ends: the
  // process may end while it waits, and what it has not written then is
  // progress a crash would lose as well, or changes nobody waited for.
  void startWriter() {
    if (writerOf_ == ::getpid()) return;
    writerOf_ = ::getpid();
    std::thread([this] { runWriter(); }).detach();
  }

  void runWriter() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (writing_) {
        changed_.wait(lock);
      } else if (std::any_of(queue_.begin(), queue_.end(),
                             [](const Step& step) { return !step.progress && !step.outcome; })) {
        // A moment between two writes lets more changes share one flush.
        if (const auto due = lastWrite_ + kWriterGap; Steady::now() < due)
          changed_.wait_until(lock, due);
        else
          write(lock);
      } else if (queue_.empty()) {
        changed_.wait(lock);
      } else if (const auto due = progressDue(); Steady::now() >= due) {
        write(lock);
      } else {
        changed_.wait_until(lock, due);
      }
    }
  }

  // Writes everything queued, with `lock` held only around the queue.
  void write(std::unique_lock<std::mutex>& lock) {
    inFlight_ = std::exchange(queue_, {});
    progressFrom_ = 0;
    writing_ = true;
    const bool lasting = std::any_of(inFlight_.begin(), inFlight_.end(),
                                     [](const Step& step) { return !step.progress; });
    lock.unlock();
    bool written = false;
    try {
      written =
          writeFile(inFlight_, lasting ? Lasting::throughCrash : Lasting::throughProcessDeath);
    } catch (const std::exception&) {
      written = false;  // a change that throws leaves the file as it was
    }
    lock.lock();
    writing_ = false;
    lastWrite_ = Steady::now();
    for (const Step& step : inFlight_)
      if (step.outcome) *step.outcome = Outcome{true, written};
    inFlight_.clear();
    changed_.notify_all();
  }

  bool writeFile(const std::vector<Step>& batch, Lasting lasting) const {
    container::makeFolder(folder_);  // a failure shows when the lock cannot be opened
    return container::underLock(folder_, SharedSync::lockName,
                                [&] {
                                  Ops ops = readOps(folder_);
                                  for (const Step& step : batch) step.apply(ops);
                                  if (ops.size() > SharedSync::keep)
                                    ops.erase(ops.begin(), ops.end() - SharedSync::keep);
                                  return container::write(folder_ / SharedSync::fileName,
                                                          json::encode(ops), 0600, lasting);
                                })
        .value_or(false);
  }

  const fs::path folder_;
  std::mutex mutex_;
  std::condition_variable changed_;  // the queue changed, or a write ended
  std::vector<Step> queue_;
  std::size_t progressFrom_ = 0;  // queue_ holds only progress from here on
  std::vector<Step> inFlight_;    // being written
  bool writing_ = false;
  Steady::time_point lastWrite_{};
  pid_t writerOf_ = 0;  // the process whose writer thread runs
};

Writes& writesOf(const fs::path& folder) {
  static std::mutex mutex;
  // One per folder this process writes to, left at exit: a thread may
  // still be writing then.
  static auto* all = new std::map<fs::path, std::unique_ptr<Writes>>;
  std::lock_guard lock(mutex);
  auto& writes = (*all)[folder];
  if (!writes) writes = std::make_unique<Writes>(folder);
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

namespace {

// The change queued as it is made, for a caller that waits for it or not:
// it keeps copies of what it needs.
bool queue(const SharedSync::Folder& folder, SharedSync::Change change, SharedSync::Return until) {
  if (!folder) return false;
  return writesOf(*folder).change(std::move(change), until);
}

}  // namespace

bool SharedSync::update(const Folder& folder, const Change& change) {
  return queue(folder, change, Return::onceWritten);
}

void SharedSync::flush(const Folder& folder) {
  if (!folder) return;
  writesOf(*folder).flush();
  SharedActivity::flushWaiting(*folder);
}

std::chrono::milliseconds SharedSync::progressEvery() {
  return std::chrono::milliseconds(progressEveryMs.load());
}

void SharedSync::setProgressEvery(std::chrono::milliseconds every) {
  progressEveryMs = every.count();
}

void SharedSync::begin(const SyncOp& op, const Folder& folder, Return until) {
  queue(
      folder,
      [op](Ops& ops) {
        if (SyncOp* old = first(ops, op.id)) {
          old->state = SyncOp::State::sending;
          old->reason.reset();
          old->bytes = std::max(old->bytes, op.bytes);
          old->done = 0;
          old->touched = op.touched;
        } else {
          ops.push_back(op);
        }
      },
      until);
}

void SharedSync::progress(std::string_view id, std::int64_t done, std::int64_t bytes,
                          const Folder& folder, Date now) {
  if (folder) writesOf(*folder).progress(Progress{std::string(id), done, bytes, now});
}

void SharedSync::finish(std::string_view id, const std::optional<ActivityEntry>& lately,
                        const Folder& folder, Date now, Return until) {
  queue(
      folder,
      [id = std::string(id)](Ops& ops) {
        std::erase_if(ops, [&](const SyncOp& op) { return sameSyncOpID(op.id, id); });
      },
      until);
  // Apart from sync.json's lock: recent activity has a lock of its own.
  // A caller that does not wait for the disk does not wait for the list either.
  if (!lately || !folder) return;
  if (until == Return::onceQueued)
    SharedActivity::noteSoon(*lately, *folder, now);
  else
    SharedActivity::note(*lately, folder, now);
}

void SharedSync::stop(std::string_view id, const SyncProblem& as, const Folder& folder, Date now,
                      Return until) {
  queue(
      folder,
      [id = std::string(id), as, now](Ops& ops) {
        if (SyncOp* op = first(ops, id)) {
          op->state = as.state;
          op->reason = as.reason;
          op->touched = now;
          if (!op->stoppedAt) op->stoppedAt = now;
        }
      },
      until);
}

void SharedSync::forget(const std::set<std::string>& ids, const Folder& folder, Return until) {
  queue(
      folder,
      [ids](Ops& ops) {
        std::erase_if(ops, [&](const SyncOp& op) {
          return std::any_of(ids.begin(), ids.end(),
                             [&](const std::string& id) { return sameSyncOpID(op.id, id); });
        });
      },
      until);
}

void SharedSync::clear(const Folder& folder) {
  if (folder) container::remove(*folder / fileName);
}

}  // namespace trov
