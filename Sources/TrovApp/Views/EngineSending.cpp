/*
 * Tells whether the engine is sending and counts the files on their way from the engine and the
 * sync summary together.
 */
#include "TrovApp/Views/EngineSending.hpp"

#include <algorithm>

namespace trov {

bool engineSending(const std::optional<TransferJob>& job, const TransferEngine::Overall& overall) {
  return job && !job->items.empty() && overall.remaining() != 0;
}

bool engineSending(const TransferEngine& engine) {
  return engineSending(engine.job.get(), engine.overall.get());
}

// Only uploads count on the sync side: 3 files remaining in a sending engine, with 2 uploads and 1
// other operation, make 5.
std::int64_t filesUnderWay(bool engineSends, const TransferEngine::Overall& overall,
                           const SyncSummary& sync) {
  return (engineSends ? overall.remaining() : 0) +
         std::count_if(sync.sending.begin(), sync.sending.end(),
                       [](const SyncOp& op) { return op.kind == SyncOp::Kind::upload; });
}

std::string changesUnderWay(std::size_t changes) {
  return changes == 1 ? "Making one change" : "Making " + std::to_string(changes) + " changes";
}

}  // namespace trov
