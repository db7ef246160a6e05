#include "TrovProvider/SyncTracker.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Platform/Cancelled.hpp"
#include "Platform/TimingMarks.hpp"
#include "TrovCore/Model/SharedSync.hpp"
#include "TrovCore/Model/SyncProblem.hpp"

namespace trov {

bool ProgressGate::due(Date now) {
  std::lock_guard lock(mutex_);
  if (last_ && now - *last_ < std::chrono::seconds(1)) return false;
  last_ = now;
  return true;
}

namespace {

// What a progress observer holds: it may still run a moment after the
// tracked write has ended, so it keeps its own copies.
struct Reporter {
  ProgressGate gate;
  std::string id;
  std::int64_t bytes;
  std::optional<std::filesystem::path> group;
  const Clock* clock;

  void changed(double fraction) {
    const Date now = clock->now();
    if (!gate.due(now)) return;
    const double done = std::trunc(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(bytes));
    SharedSync::progress(id, static_cast<std::int64_t>(done), bytes, group, now);
  }
};

// A write for the trov never waits for sync.json to reach the disk: the
// file's writer thread flushes it a moment later.
constexpr auto queued = SharedSync::Return::onceQueued;

}  // namespace

void SyncTracker::run(const SyncOp& op, const std::shared_ptr<Progress>& progress,
                      const std::function<std::optional<ActivityEntry>()>& body) const {
  SharedSync::begin(op, group, queued);
  timingMark("sync: begun");
  Progress::Observation watching;
  if (progress && op.kind == SyncOp::Kind::upload) {
    auto reporter = std::make_shared<Reporter>();
    reporter->id = op.id;
    reporter->bytes = op.bytes;
    reporter->group = group;
    reporter->clock = clock;
    watching = progress->observe([reporter](double fraction) { reporter->changed(fraction); });
  }

  std::optional<ActivityEntry> entry;
  try {
    entry = body();
  } catch (const Cancelled&) {
    watching.stop();
    SharedSync::forget({op.id}, group, queued);
    throw Cancelled();
  } catch (const std::exception& error) {
    watching.stop();
    SharedSync::stop(op.id, SyncProblem::from(error, op, clientName), group, clock->now(), queued);
    throw;
  } catch (...) {
    watching.stop();
    const std::runtime_error unknown("Trov could not do that.");
    SharedSync::stop(op.id, SyncProblem::from(unknown, op, clientName), group, clock->now(),
                     queued);
    throw;
  }
  watching.stop();
  timingMark("sync: carried out");
  SharedSync::finish(op.id, entry, group, clock->now(), queued);
  timingMark("sync: finished");
}

}  // namespace trov
