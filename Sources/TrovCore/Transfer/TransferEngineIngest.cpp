// The drive-ingest watch: hold the queue while the ingest's drive is away and
// carry on when it is back.

#include "TrovCore/Transfer/TransferEngineParts.hpp"

namespace trov {

bool TransferEngine::driveIsHere(const IngestInfo& ingest) const {
  if (!ingest.driveIsHere()) return false;
  // Something mounted at the same path is the same drive only when its
  // volume UUID matches the recorded one; a different card of the same name
  // must not have its files sent as the ingest's.
  if (!ingest.volumeUUID) return true;
  return runtime_.volumeUUIDOf(ingest.volumePath) == ingest.volumeUUID;
}

void TransferEngine::watchIngestDrive() {
  if (!job.get() || !job.get()->ingest || job.get()->ingest->reported) return;
  const IngestInfo ingest = *job.get()->ingest;
  if (driveIsHere(ingest)) {
    driveMayBeBack();
    return;
  }
  if (holds_.count(holdDrive)) return;
  const bool unfinished = std::any_of(
      job.get()->items.begin(), job.get()->items.end(),
      [](const auto& i) { return !isFinished(i.state) && i.state != ItemState::failed; });
  if (!unfinished) return;
  setHold(holdDrive, ingest.waitingLine());
  std::vector<Uuid> running;
  for (const auto& i : job.get()->items) {
    if (isInFlight(i.state)) running.push_back(i.id);
  }
  for (const auto& id : running) {
    set(id, [](TransferItem& i) { i.state = ItemState::queued; });
  }
}

void TransferEngine::driveMayBeBack() {
  if (!holds_.count(holdDrive)) return;
  if (!job.get() || !job.get()->ingest) {
    clearHold(holdDrive);
    return;
  }
  if (driveIsHere(*job.get()->ingest)) {
    log_.write(job.get()->ingest->drive + " is back; carrying on");
    clearHold(holdDrive);
  }
}

}  // namespace trov
