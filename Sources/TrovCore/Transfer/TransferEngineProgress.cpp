// How far the job has got: the whole job, each entry, the rate and the time
// left.

#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

using namespace std::chrono_literals;

// A total of zero gives 0, which also avoids dividing by zero.
double TransferEngine::Overall::fraction() const {
  return bytesTotal < 1 ? 0.0 : static_cast<double>(bytesDone) / static_cast<double>(bytesTotal);
}

// Counts the files still queued, hashing, uploading or being checked: of 10 files with 6 verified,
// 1 failed, 1 in conflict and 1 skipped, 1 remains.
std::int64_t TransferEngine::Overall::remaining() const {
  return filesTotal - filesVerified - filesFailed - filesConflict - filesSkipped;
}

double TransferEngine::EntryProgress::fraction() const {
  if (bytesTotal >= 1) return static_cast<double>(bytesDone) / static_cast<double>(bytesTotal);
  // Without bytes the files decide: three empty files, two verified and one skipped, give 1, and
  // so does an entry with no files.
  return verified + skipped == files ? 1.0 : 0.0;
}

TransferEngine::Tally TransferEngine::tally(const TransferJob& job,
                                            const std::map<Uuid, std::int64_t>& inFlight) {
  Tally t;
  Overall& o = t.overall;
  // Seeded first, so an entry without items still appears.
  for (const auto& entry : job.entries) t.entries[entry.id] = EntryProgress();
  for (const auto& item : job.items) {
    std::int64_t counted = item.bytesDone();
    if (const auto it = inFlight.find(item.id); it != inFlight.end()) counted += it->second;
    // For a file of 100 bytes, 80 landed and 30 in flight count as 100, so the sum cannot pass the
    // file's size.
    counted = std::min(counted, item.size);

    o.bytesTotal += item.size;
    o.bytesDone += counted;
    o.filesTotal += 1;
    EntryProgress& e = t.entries[item.entryID];
    e.bytesDone += counted;
    e.bytesTotal += item.size;
    e.files += 1;
    switch (item.state) {
      case ItemState::verified:
        o.filesVerified += 1;
        o.bytesVerified += item.size;
        e.verified += 1;
        break;
      case ItemState::conflict:
        o.filesConflict += 1;
        e.conflicts += 1;
        break;
      case ItemState::skipped:
        o.filesSkipped += 1;
        e.skipped += 1;
        break;
      case ItemState::failed:
        o.filesFailed += 1;
        e.failed += 1;
        break;
      case ItemState::hashing:
        e.hashing += 1;
        e.inFlight += 1;
        break;
      case ItemState::uploading:
      case ItemState::checking:
        e.inFlight += 1;
        break;
      case ItemState::queued:
        break;
    }
  }
  return t;
}

// Averages over the last 12 seconds: samples of 0, 50 and 100 MB at 0, 5 and 10 seconds give 10 MB
// a second. While the queue is not running no samples are returned, so a pause does not drag down
// the next rate.
TransferEngine::Rate TransferEngine::measureRate(std::vector<RateSample> samples, MonoTime now,
                                                 std::int64_t bytesDone, bool running) {
  Rate r;
  if (!running) return r;
  samples.push_back({now, bytesDone});
  std::erase_if(samples, [&](const RateSample& s) { return now - s.at > toDuration(12s); });
  if (samples.size() >= 3) {
    const RateSample& oldest = samples.front();
    const double span = std::chrono::duration_cast<Seconds>(now - oldest.at).count();
    const std::int64_t delta = bytesDone - oldest.bytesDone;
    // The count can fall when an upload's chunks are dropped; the rate then stays 0 instead of
    // going negative.
    if (span > 0.5 && delta >= 0) r.bytesPerSecond = static_cast<double>(delta) / span;
  }
  r.samples = std::move(samples);
  return r;
}

void TransferEngine::recompute() {
  if (!job.get()) {
    overall.set(Overall());
    entryProgress.set({});
    return;
  }
  Tally t = tally(*job.get(), inFlightBytes.get());
  // The samples are moved out here and must be put back from the result, or the next call would
  // have no history to measure from.
  Rate rate =
      measureRate(std::move(samples_), clock_.monotonicNow(), t.overall.bytesDone, isRunning());
  samples_ = std::move(rate.samples);
  Overall& o = t.overall;
  o.rate = rate.bytesPerSecond;
  if (o.rate > 0) o.secondsLeft = static_cast<double>(o.bytesTotal - o.bytesDone) / o.rate;
  overall.set(o);
  entryProgress.set(std::move(t.entries));
}

}  // namespace trov
