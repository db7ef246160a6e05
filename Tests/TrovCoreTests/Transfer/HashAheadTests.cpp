#include <gtest/gtest.h>

#include "Support/SampleJob.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovCore/Transfer/HashAhead.hpp"

namespace trov {
namespace {

using test::sampleUuid;

TEST(HashAhead, ARunTakesTheHashMadeAheadOnce) {
  test::TempDir dir;
  const auto a = dir.write("a.bin", "first");
  const auto b = dir.write("b.bin", "second file");
  HashAhead hashes;
  hashes.want({{sampleUuid(1), a.native()}, {sampleUuid(2), b.native()}});
  hashes.waitUntilIdle();

  const auto madeA = hashes.take(sampleUuid(1), {});
  ASSERT_TRUE(madeA);
  EXPECT_EQ(madeA->sha256, FileHasher::sha256("first"));
  EXPECT_EQ(madeA->size, 5);
  EXPECT_FALSE(hashes.take(sampleUuid(1), {}));  // taken
  // A new list keeps hashes made for files that are about to run.
  hashes.want({});
  EXPECT_EQ(hashes.take(sampleUuid(2), {})->sha256, FileHasher::sha256("second file"));
  EXPECT_FALSE(hashes.take(sampleUuid(3), {}));  // never listed
}

TEST(HashAhead, AFileThatCannotBeReadOrWasDroppedHasNoHash) {
  test::TempDir dir;
  HashAhead hashes;
  const auto gone = dir / "gone.bin";
  const auto b = dir.write("b.bin", "b");
  hashes.want({{sampleUuid(1), gone.native()}, {sampleUuid(2), b.native()}});
  hashes.waitUntilIdle();
  EXPECT_FALSE(hashes.take(sampleUuid(1), {}));  // its run hashes it and says what is wrong
  hashes.drop();                                 // a pause: nothing made is kept
  EXPECT_FALSE(hashes.take(sampleUuid(2), {}));
}

}  // namespace
}  // namespace trov
