/*
 * Stateless retry rules: the error alone decides on another try, the attempt number alone sets the
 * pause.
 */
#include "TrovCore/Transfer/ChunkRetry.hpp"

#include "TrovCore/Service/CaughtError.hpp"

namespace trov::ChunkRetry {

bool worthAnotherGo(std::exception_ptr error) {
  const CaughtError caught = CaughtError::of(error);
  return caught.retryable() && !caught.is(TrovAPIError::Kind::wrongChunkRoute);
}

double pause(int attempt) {
  // Attempt 2 still gives 1.0; attempt 3 gives 3.0.
  return attempt < 3 ? 1.0 : 3.0;
}

}  // namespace trov::ChunkRetry
