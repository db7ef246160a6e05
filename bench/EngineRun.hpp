#pragma once

#include "Harness.hpp"

// The engine on the whole road: a TransferEngine with the service client,
// as the application makes it, adding files and sending them to the local
// service until the job is finished.
namespace trov::bench {

// False until the engine and the service client are in the build.
bool engineBuilt();

// {"baseURL", "token", "paths": [files or folders], "destination",
//  "stateFolder", "bytesPerSecond" (0: no limit), "timeoutSeconds",
//  "pollInterval" (optional: the engine's own when absent)}
//   -> {"seconds" (add to the job's end), "files", "verified", "failed",
//       "bytes", "calls": {"begin", "putChunk", "finish", "status"} with
//       "count" and "seconds" each (summed over threads),
//       "chunkWindowSeconds" (first chunk started to last chunk ended),
//       "chunkBytes", "steadyRate" (bytes per second handed over in the
//       middle 80% of the sending)}
Json runEngine(const Json& request);

}  // namespace trov::bench
