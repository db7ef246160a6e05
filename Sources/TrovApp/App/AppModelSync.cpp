/*
 * Turns the shared folder's sync state into the model's published summary, an upload rate and an
 * estimate of the time left. The rate comes from how far each operation's byte count moved between
 * two samples kept on the model. A timer repeats the reading every two seconds, and a retry forces
 * one more at once.
 */
#include <chrono>
#include <set>

#include "TrovApp/App/AppModel.hpp"
#include "TrovCore/Model/SharedSync.hpp"

namespace trov {

using namespace std::chrono_literals;

void AppModel::refreshSync() {
  const auto folder = SharedStore::folder();
  SyncSummary next(SharedSync::read(folder, env_.clock().now()));
  const Date now = env_.clock().now();

  std::map<std::string, std::int64_t> done;
  for (const auto& op : next.sending) done.emplace(op.id, op.done);  // the first of an id wins

  if (!lastSample_) {
    lastSample_.emplace(now, std::move(done));
  } else {
    const double elapsed = std::chrono::duration<double>(now - lastSample_->first).count();
    // A reading less than 1.5 s after the kept sample leaves that sample in place, so a retry
    // between two ticks yields no rate from a tiny interval.
    if (elapsed >= 1.5) {
      std::int64_t sent = 0;
      for (const auto& [id, bytes] : done) {
        const auto before = lastSample_->second.find(id);
        // New operations, and uploads the file manager started again, count 0.
        if (before != lastSample_->second.end() && bytes > before->second)
          sent += bytes - before->second;
      }
      if (next.sending.empty()) {
        finderRate.set(0.0);
      } else {
        const double sample = static_cast<double>(sent) / elapsed;
        const double rate = finderRate.get();
        // A rate of 0 has no history to blend, so the sample is taken whole. Otherwise a rate of
        // 1000 and a sample of 2000 give 0.7 * 1000 + 0.3 * 2000 = 1300.
        finderRate.set(rate == 0.0 ? sample : 0.7 * rate + 0.3 * sample);
      }
      lastSample_.emplace(now, std::move(done));
    }
  }
  if (!(next == sync.get())) sync.set(std::move(next));
}

std::optional<double> AppModel::finderSecondsLeft() const {
  const std::int64_t left = sync.get().bytesTotal() - sync.get().bytesDone();
  const double rate = finderRate.get();
  // At 1024 bytes per second or less there is no estimate; 10,000,000 bytes left at 2,000,000 per
  // second give 5 s.
  if (rate > 1024.0 && left >= 1) return static_cast<double>(left) / rate;
  return std::nullopt;
}

void AppModel::tryAgain(const std::vector<SyncOp>& operations) {
  std::set<std::string> ids;
  for (const auto& op : operations) ids.insert(op.id);
  // Forgetting comes before the refresh, so the new reading is taken with these ids already
  // dropped.
  SharedSync::forget(ids, SharedStore::folder());
  refreshSync();
  env_.queue.post([ref = ref()] {
    if (auto* model = ref.get()) model->finder().retryStopped(false, {});
  });
}

void AppModel::startSyncWatch() {
  refreshSync();
  syncTimer_ = env_.queue.scheduleRepeating(toDuration(2s), [ref = ref()] {
    if (auto* model = ref.get()) model->refreshSync();
    if (auto* model = ref.get()) model->engine().watchIngestDrive();
  });
}

}  // namespace trov
