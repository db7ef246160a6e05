// How far the job has got: the whole job, each entry, the rate and the time
// left.

#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

using namespace std::chrono_literals;

double TransferEngine::Overall::fraction() const {
  return bytesTotal < 1 ? 0.0 : static_cast<double>(bytesDone) / static_cast<double>(bytesTotal);
}

std::int64_t TransferEngine::Overall::remaining() const {
  return filesTotal - filesVerified - filesFailed - filesConflict - filesSkipped;
}

double TransferEngine::EntryProgress::fraction() const {
  if (bytesTotal >= 1) return static_cast<double>(bytesDone) / static_cast<double>(bytesTotal);
  return verified + skipped == files ? 1.0 : 0.0;
}

void TransferEngine::recompute() {
  if (!job.get()) {
    overall.set(Overall());
    entryProgress.set({});
    return;
  }
  Overall o;
  std::map<Uuid, EntryProgress> entries;
  for (const auto& entry : job.get()->entries) entries[entry.id] = EntryProgress();
  const auto& inFlight = inFlightBytes.get();

  for (const auto& item : job.get()->items) {
    std::int64_t counted = item.bytesDone();
    if (const auto it = inFlight.find(item.id); it != inFlight.end()) counted += it->second;
    counted = std::min(counted, item.size);

    o.bytesTotal += item.size;
    o.bytesDone += counted;
    o.filesTotal += 1;
    EntryProgress& e = entries[item.entryID];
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

  const MonoTime now = clock_.monotonicNow();
  if (isRunning()) {
    samples_.emplace_back(now, o.bytesDone);
    std::erase_if(samples_, [&](const auto& s) { return now - s.first > toDuration(12s); });
    if (samples_.size() >= 3) {
      const auto& [oldest, bytes] = samples_.front();
      const double span = std::chrono::duration_cast<Seconds>(now - oldest).count();
      const std::int64_t delta = o.bytesDone - bytes;
      o.rate = span > 0.5 && delta >= 0 ? static_cast<double>(delta) / span : 0;
    }
  } else {
    samples_.clear();
  }
  if (o.rate > 0) o.secondsLeft = static_cast<double>(o.bytesTotal - o.bytesDone) / o.rate;

  overall.set(o);
  entryProgress.set(std::move(entries));
}

}  // namespace trov
