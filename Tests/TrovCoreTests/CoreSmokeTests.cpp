#include <gtest/gtest.h>

// Placeholder so the core test binary exists before the core has tests.
TEST(TrovCore, Links) {
  SUCCEED();
}
