/*
 * Picks the limit that applies to a chunk send's standstill and the matching sentence.
 */
#include "TrovCore/Limits/StallWatch.hpp"

namespace trov {

bool StallWatch::giveUp(std::int64_t sent, std::int64_t length, double still) const {
  // With the default limits, 60 still seconds end a half-sent chunk (45) but not a fully sent one
  // (180).
  const double limit = sent < length ? noProgress : afterTheBytes;
  return still > limit;
}

std::string StallWatch::sentence(std::int64_t sent, std::int64_t length) {
  if (sent < length) return "The trov stopped taking this piece; sending it again.";
  return "The trov took every byte and did not answer; sending it again.";
}

}  // namespace trov
