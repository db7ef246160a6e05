/*
 * Checks which errors turn into a RefusedToken, and which of those count as the service's own
 * refusal. Anything but an unauthorized error, a null pointer included, gives nothing.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "TrovCore/Model/RefusedToken.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"

using namespace trov;

TEST(RefusedToken, OnlyFromARefusalOfTheToken) {
  const auto unauthorized = TrovAPIError::unauthorized("Device removed", "TROV-4100");
  EXPECT_EQ(RefusedToken::from(&unauthorized), (RefusedToken{"Device removed", "TROV-4100"}));
  const auto bare = TrovAPIError::unauthorized();
  EXPECT_EQ(RefusedToken::from(&bare), (RefusedToken{std::nullopt, std::nullopt}));
  // A 401 status is not enough: the kind of error decides, not its number.
  const auto server = TrovAPIError::server(401, "no");
  EXPECT_FALSE(RefusedToken::from(&server));
  const std::runtime_error other("boom");
  EXPECT_FALSE(RefusedToken::from(&other));
  EXPECT_FALSE(RefusedToken::from(nullptr));
}

TEST(RefusedToken, TheServicesOwnRefusalIsItsExactCode) {
  EXPECT_TRUE((RefusedToken{"x", "TROV-4100"}.isTrovsOwnRefusal()));
  // The code is compared with case, so lower case does not match.
  EXPECT_FALSE((RefusedToken{"x", "trov-4100"}.isTrovsOwnRefusal()));
  EXPECT_FALSE((RefusedToken{"x", std::nullopt}.isTrovsOwnRefusal()));
  EXPECT_FALSE((RefusedToken{std::nullopt, "TROV-4101"}.isTrovsOwnRefusal()));
}
