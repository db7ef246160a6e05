#include "TrovApp/Views/EngineSending.hpp"

namespace trov {

bool engineSending(const std::optional<TransferJob>& job, const TransferEngine::Overall& overall) {
  return job && !job->items.empty() && overall.remaining() != 0;
}

bool engineSending(const TransferEngine& engine) {
  return engineSending(engine.job.get(), engine.overall.get());
}

}  // namespace trov
