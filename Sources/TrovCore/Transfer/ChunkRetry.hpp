#pragma once

#include <exception>

namespace trov::ChunkRetry {

// Whether a chunk that failed with `error` is worth another try by the
// Finder side's uploader: transport failures and the service's 5xx, 429 and
// 408. Unlike the engine's rule it leaves wrongChunkRoute out; cancellation
// and anything that is not a TrovAPIError are final too.
bool worthAnotherGo(std::exception_ptr error);

// Seconds to pause before try number `attempt`: 1 s before the third, 3 s
// from then on.
double pause(int attempt);

}  // namespace trov::ChunkRetry
