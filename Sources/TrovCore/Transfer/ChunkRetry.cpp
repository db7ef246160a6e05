#include "TrovCore/Transfer/ChunkRetry.hpp"

#include "TrovCore/Service/TrovAPIError.hpp"

namespace trov::ChunkRetry {

bool worthAnotherGo(std::exception_ptr error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const TrovAPIError& e) {
    return e.isRetryable() && e.kind() != TrovAPIError::Kind::wrongChunkRoute;
  } catch (...) {
    return false;
  }
}

double pause(int attempt) {
  return attempt < 3 ? 1.0 : 3.0;
}

}  // namespace trov::ChunkRetry
