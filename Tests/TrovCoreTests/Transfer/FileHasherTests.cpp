#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"

namespace trov {
namespace {

using test::TempDir;

constexpr std::int64_t kMiB = 1'048'576;

// Bytes i % 251, so no block of the file repeats another.
std::string pattern(std::int64_t size) {
  std::string bytes(static_cast<std::size_t>(size), '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The running counts of a file of `size` bytes: every whole block, then the end.
std::vector<std::int64_t> blockCounts(std::int64_t size) {
  std::vector<std::int64_t> counts;
  for (std::int64_t n = kMiB; n < size; n += kMiB) counts.push_back(n);
  if (size > 0) counts.push_back(size);
  return counts;
}

TEST(FileHasher, HashesFilesAroundTheBlockSizeAndReportsEachBlock) {
  struct Case {
    std::int64_t size;
    std::string digest;  // from an independent tool
    std::vector<std::int64_t> counts;
  };
  const Case cases[] = {
      {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", {}},
      {kMiB, "631b84027d6b9e52b539c4e8373622d23032dfadc64d60af87339c9037e4f769", {kMiB}},
      {kMiB + 1,
       "5769f52bc3eef28afa39c6fc68cadb7d0bd69812ae3a3d71452f519ec3c7aa56",
       {kMiB, kMiB + 1}},
      // Large enough to be read ahead of the hash on a thread of its own.
      {9 * kMiB + 7, "8461691889434d8612698ecdc04cfe0ce63ef00d872f239d7e652b027e2bfda9",
       blockCounts(9 * kMiB + 7)},
      {16 * kMiB, "", blockCounts(16 * kMiB)},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = pattern(c.size);
    const auto file = dir.write("f" + std::to_string(c.size), bytes);
    // Where no independent digest is given, the one of the bytes in memory.
    const std::string digest = c.digest.empty() ? FileHasher::sha256(bytes) : c.digest;
    std::vector<std::int64_t> counts;
    EXPECT_EQ(FileHasher::sha256Of(file,
                                   [&](std::int64_t n) {
                                     counts.push_back(n);
                                     return true;
                                   }),
              digest);
    EXPECT_EQ(counts, c.counts);
    EXPECT_EQ(FileHasher::sha256Of(file), digest);  // without a callback
    EXPECT_EQ(FileHasher::sha256(bytes), digest);   // the same bytes in memory
  }
  EXPECT_EQ(FileHasher::sha256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(FileHasher, StopsWhenTheCallbackSaysSoEvenAtTheLastBlock) {
  TempDir dir;
  // The larger file is read ahead: a stop must end its reader too (or the
  // call would not return) wherever the reader has got to.
  for (const std::int64_t size : {kMiB + 1, 20 * kMiB + 1}) {
    SCOPED_TRACE(size);
    const auto file = dir.write("f" + std::to_string(size), pattern(size));
    const auto blocks = static_cast<int>(blockCounts(size).size());
    int calls = 0;
    const auto stopAtTheEnd = [&](std::int64_t n) {
      ++calls;
      return n < size;
    };
    EXPECT_THROW(FileHasher::sha256Of(file, stopAtTheEnd), FileHasher::Cancelled);
    EXPECT_EQ(calls, blocks);

    calls = 0;
    const auto stopAtOnce = [&](std::int64_t) {
      ++calls;
      return false;
    };
    // A cancellation like any other to callers that catch the platform's one.
    EXPECT_THROW(FileHasher::sha256Of(file, stopAtOnce), Cancelled);
    EXPECT_EQ(calls, 1);
  }
}

TEST(FileHasher, AFileThatCannotBeReadThrowsItsError) {
  TempDir dir;
  try {
    FileHasher::sha256Of(dir / "missing");
    FAIL() << "no error";
  } catch (const FileError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_THROW(FileHasher::sha256Of(dir.path()), FileError);  // a folder
}

}  // namespace
}  // namespace trov
