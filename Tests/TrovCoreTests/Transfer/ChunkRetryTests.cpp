/*
 * Fixes which errors make a chunk worth sending again and how long the pause before that is.
 * Errors arrive as exception pointers, so service errors, cancellation and unrelated exceptions
 * fit in one table.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Platform/Cancelled.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovCore/Transfer/ChunkRetry.hpp"

namespace trov {
namespace {

TEST(ChunkRetry, RetriesTransportAndTheServiceBeingBusyOrBroken) {
  struct Case {
    std::exception_ptr error;
    bool retried;
    const char* what;
  };
  const auto e = [](auto error) { return std::make_exception_ptr(error); };
  // 500 and 503 are retried while 499, just below, is not; 408 and 429 are the client-side codes
  // here that are. A null pointer must be answered before any rethrow, which would be undefined
  // behaviour.
  const Case cases[] = {
      {e(TrovAPIError::server(500)), true, "500"},
      {e(TrovAPIError::server(503)), true, "503"},
      {e(TrovAPIError::server(499)), false, "499"},
      {e(TrovAPIError::server(429)), true, "429"},
      {e(TrovAPIError::server(408)), true, "408"},
      {e(TrovAPIError::server(404)), false, "404"},
      {e(TrovAPIError::transport("lost")), true, "transport"},
      {e(TrovAPIError::wrongChunkRoute("no")), false, "wrongChunkRoute"},
      {e(TrovAPIError::unauthorized()), false, "unauthorized"},
      {e(TrovAPIError::uploadGone()), false, "uploadGone"},
      {e(TrovAPIError::badResponse("?")), false, "badResponse"},
      {e(Cancelled()), false, "cancellation"},
      {e(std::runtime_error("disk")), false, "another error"},
      {nullptr, false, "no error"},
  };
  for (const Case& c : cases) EXPECT_EQ(ChunkRetry::worthAnotherGo(c.error), c.retried) << c.what;
}

TEST(ChunkRetry, PausesOneSecondThenThree) {
  // The pause is a step, not a growing delay: attempts up to 2, even zero or negative, wait 1
  // second, and from 3 on it stays at 3.
  for (const int attempt : {-1, 0, 1, 2}) EXPECT_EQ(ChunkRetry::pause(attempt), 1.0) << attempt;
  for (const int attempt : {3, 7}) EXPECT_EQ(ChunkRetry::pause(attempt), 3.0) << attempt;
}

}  // namespace
}  // namespace trov
