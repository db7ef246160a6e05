#pragma once

namespace trov::UploadLimits {

// Chunk sends at once through the shared in-process upload gate.
inline constexpr int chunksAtOnce = 3;
// Longest standstill of a chunk send while bytes are still to be handed over.
inline constexpr double noProgress = 45;
// Longest wait for the answer once every byte was handed over.
inline constexpr double afterTheBytes = 180;
// Tries of one chunk by the Finder side's uploader.
inline constexpr int triesPerChunk = 3;

}  // namespace trov::UploadLimits
