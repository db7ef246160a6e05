#include <gtest/gtest.h>

#include <vector>

#include "Platform/BufferPool.hpp"

namespace trov {
namespace {

TEST(BufferPool, AReleasedBufferServesTheNextTakeOfItsSize) {
  BufferPool pool(/*smallest=*/1024, /*keep=*/2);
  std::byte* first = nullptr;
  {
    auto b = pool.take(3000);
    EXPECT_EQ(b.size(), 4096u);  // kept by powers of two
    first = b.data();
  }
  EXPECT_EQ(pool.held(), 1u);
  auto again = pool.take(4000);
  EXPECT_EQ(again.data(), first);
  EXPECT_EQ(pool.held(), 0u);

  // A moved buffer goes back once, from where it ended up.
  BufferPool::Buffer moved = std::move(again);
  again = BufferPool::Buffer();
  EXPECT_EQ(pool.held(), 0u);
  moved = BufferPool::Buffer();
  EXPECT_EQ(pool.held(), 1u);
}

TEST(BufferPool, SmallBuffersAreNotKeptAndAtMostKeepOfASize) {
  BufferPool pool(/*smallest=*/1024, /*keep=*/2);
  {
    auto small = pool.take(100);
    EXPECT_EQ(small.size(), 100u);
    auto none = pool.take(0);
    EXPECT_EQ(none.size(), 1u);
  }
  EXPECT_EQ(pool.held(), 0u);
  {
    std::vector<BufferPool::Buffer> many;
    for (int i = 0; i < 5; ++i) many.push_back(pool.take(2048));
  }
  EXPECT_EQ(pool.held(), 2u);
}

}  // namespace
}  // namespace trov
