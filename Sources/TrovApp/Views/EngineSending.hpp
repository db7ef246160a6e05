#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "TrovCore/Model/SyncSummary.hpp"
#include "TrovCore/Model/TransferJob.hpp"
#include "TrovCore/Transfer/TransferEngine.hpp"

namespace trov {

// The engine is sending: it has a job with at least one item, and files of
// it have not settled (verified, failed, in conflict or skipped). The
// menu-bar label and the panel read this one rule.
bool engineSending(const std::optional<TransferJob>& job, const TransferEngine::Overall& overall);
bool engineSending(const TransferEngine& engine);

// The files on their way, as every window counts them: the engine's
// unsettled files while it sends, and the file manager's uploads being sent
// (its folder creations, renames, moves and bins are not files).
std::int64_t filesUnderWay(bool engineSends, const TransferEngine::Overall& overall,
                           const SyncSummary& sync);
// What is under way when no file is: "Making one change", "Making 3 changes".
std::string changesUnderWay(std::size_t changes);

}  // namespace trov
