#include "TrovCore/Model/SharedSync.hpp"

#include <algorithm>

#include "Platform/Json.hpp"
#include "TrovCore/Model/ContainerFile.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

namespace trov {

namespace {

using Ops = std::vector<SyncOp>;

constexpr double sendingFor = 600;      // then waiting
constexpr double waitingFor = 3600;     // then a problem
constexpr double problemFor = 259'200;  // then no longer read

double age(Date now, Date then) {
  return Seconds(now - then).count();
}

SyncOp* first(Ops& ops, std::string_view id) {
  auto it = std::find_if(ops.begin(), ops.end(),
                         [&](const SyncOp& op) { return sameSyncOpID(op.id, id); });
  return it == ops.end() ? nullptr : &*it;
}

Ops readOps(const std::filesystem::path& folder) {
  return container::read<Ops>(folder / SharedSync::fileName).value_or(Ops{});
}

}  // namespace

std::vector<SyncOp> SharedSync::read(const Folder& folder, Date now) {
  if (!folder) return {};
  Ops out;
  for (auto& op : readOps(*folder)) {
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
  container::makeFolder(*folder);  // a failure shows when the lock cannot be opened
  return container::underLock(*folder, lockName,
                              [&] {
                                Ops ops = readOps(*folder);
                                change(ops);
                                if (ops.size() > keep) ops.erase(ops.begin(), ops.end() - keep);
                                return container::write(*folder / fileName, json::encode(ops),
                                                        0600);
                              })
      .value_or(false);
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
  update(folder, [&](Ops& ops) {
    if (SyncOp* op = first(ops, id)) {
      op->done = done;
      if (bytes >= 1) op->bytes = bytes;
      op->touched = now;
    }
  });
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
