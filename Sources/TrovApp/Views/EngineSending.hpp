#pragma once

#include <optional>

#include "TrovCore/Model/TransferJob.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

// The engine is sending: it has a job with at least one item, and files of
// it have not settled (verified, failed, in conflict or skipped). The
// menu-bar label and the panel read this one rule.
bool engineSending(const std::optional<TransferJob>& job, const TransferEngine::Overall& overall);
bool engineSending(const TransferEngine& engine);

}  // namespace trov
