#pragma once

#include <cstdint>
#include <string>

#include "TrovCore/Limits/UploadLimits.hpp"

namespace trov {

// The rule that abandons a chunk send which has stopped moving.
struct StallWatch {
  double noProgress = UploadLimits::noProgress;        // seconds, before the last byte
  double afterTheBytes = UploadLimits::afterTheBytes;  // seconds, after it, awaiting the answer

  // `still`: seconds since the count of bytes handed over last changed. A
  // standstill of exactly the limit is still allowed.
  bool giveUp(std::int64_t sent, std::int64_t length, double still) const;
  // Why the send was abandoned, for the person.
  static std::string sentence(std::int64_t sent, std::int64_t length);

  bool operator==(const StallWatch&) const = default;
};

}  // namespace trov
