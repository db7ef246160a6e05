/*
 * Checks how a file size and a chunk size become half-open byte ranges, and how a list of finished
 * chunk indexes turns into missing chunks and bytes done. Sizes run from zero up to the largest
 * 64-bit value, where careless rounding or multiplying would overflow.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "TrovCore/Transfer/ChunkPlan.hpp"

namespace trov {
namespace {

using Range = ChunkPlan::Range;
using Indexes = std::vector<std::int64_t>;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ChunkPlan, CutsTheFileIntoChunks) {
  struct Case {
    std::int64_t fileSize, chunkSize;
    std::vector<Range> ranges;
  };
  // For 10 bytes in chunks of 4 the last range is cut short at the file's end, {8, 10}. An empty
  // file has no chunks at all.
  const Case cases[] = {
      {10, 4, {{0, 4}, {4, 8}, {8, 10}}}, {8, 4, {{0, 4}, {4, 8}}},
      {1, 1'000'000, {{0, 1}}},           {0, 4, {}},
      {3, 1, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileSize << "/" << c.chunkSize);
    const ChunkPlan plan(c.fileSize, c.chunkSize);
    // Stops the test on a mismatch, since the loop uses the plan's count to index the expected
    // ranges.
    ASSERT_EQ(plan.count(), static_cast<std::int64_t>(c.ranges.size()));
    for (std::int64_t i = 0; i < plan.count(); ++i) {
      EXPECT_EQ(plan.range(i), c.ranges[i]);
      EXPECT_EQ(plan.length(i), c.ranges[i].upper - c.ranges[i].lower);
    }
    EXPECT_THROW(plan.range(plan.count()), std::out_of_range);
    EXPECT_THROW(plan.range(-1), std::out_of_range);
  }
}

// Sizes near 2^63 are legal on the wire; the count and the last range must
// come out right rather than wrap.
TEST(ChunkPlan, HugeSizesDoNotOverflow) {
  // Rounding up by adding the chunk size to the file size first would overflow here.
  const ChunkPlan oneChunk(10, kMax);
  EXPECT_EQ(oneChunk.count(), 1);
  EXPECT_EQ(oneChunk.range(0), (Range{0, 10}));
  EXPECT_EQ(oneChunk.bytesDone(Indexes{0}), 10);

  // The second chunk holds a single byte, and its repeated index below must not be counted twice.
  const ChunkPlan both(kMax, kMax - 1);
  EXPECT_EQ(both.count(), 2);
  EXPECT_EQ(both.range(1), (Range{kMax - 1, kMax}));
  EXPECT_EQ(both.bytesDone(Indexes{0, 1, 1}), kMax);
  EXPECT_EQ(both.missing(Indexes{1}), Indexes{0});

  // Twice 2^62 is one more than the largest value, so the last end cannot be found by multiplying
  // and then clipping.
  const ChunkPlan manyChunks(kMax, 1LL << 62);
  EXPECT_EQ(manyChunks.count(), 2);
  EXPECT_EQ(manyChunks.range(1), (Range{1LL << 62, kMax}));
}

TEST(ChunkPlan, MissingAndBytesDoneIgnoreRepeatsAndStrangers) {
  struct Case {
    std::int64_t fileSize, chunkSize;
    Indexes have;
    Indexes missing;
    std::int64_t bytesDone;
  };
  // In the first row chunk 2 brings 2 bytes and chunk 0 brings 4, once; 7 and -1 name no chunk.
  // That makes 6 bytes, with chunk 1 missing.
  const Case cases[] = {
      {10, 4, {2, 0, 0, 7, -1}, {1}, 6},
      {10, 4, {}, {0, 1, 2}, 0},
      {10, 4, {2, 1, 0}, {}, 10},
      {0, 4, {0}, {}, 0},
      {0, 4, {}, {}, 0},
      {8, 4, {1, 1, 1}, {0}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fileSize << "/" << c.chunkSize);
    const ChunkPlan plan(c.fileSize, c.chunkSize);
    EXPECT_EQ(plan.missing(c.have), c.missing);
    EXPECT_EQ(plan.bytesDone(c.have), c.bytesDone);
  }
}

TEST(ChunkPlan, RefusesBadSizesChunkSizeFirst) {
  struct Case {
    std::int64_t fileSize, chunkSize;
    const char* reason;
  };
  // In the first row both sizes are bad, and the chunk size is the one reported.
  const Case cases[] = {
      {-5, 0, "chunk size must be positive"},
      {10, -1, "chunk size must be positive"},
      {-5, 4, "file size cannot be negative"},
  };
  for (const auto& c : cases) {
    try {
      ChunkPlan(c.fileSize, c.chunkSize);
      ADD_FAILURE() << "no error for " << c.fileSize << "/" << c.chunkSize;
    } catch (const ChunkPlan::BadPlan& e) {
      EXPECT_EQ(e.reason, c.reason);
    }
  }
}

}  // namespace
}  // namespace trov
