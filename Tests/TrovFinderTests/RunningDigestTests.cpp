// The digest a staged file's writers make as they write, and the uploader
// taking it in place of reading the file through while the file holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "RunningDigest.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovProvider/TrovUploader.hpp"

namespace trov {
namespace {

// Once its writers have closed, the digest speaks for the bytes the file
// holds, in whatever order they were written; it says nothing for a file
// begun from a copy or grown behind its back.
TEST(RunningDigest, SpeaksForTheBytesTheFileHoldsOnceItsWritersClose) {
  const struct {
    const char* what;
    bool empty;
    std::vector<std::pair<std::uint64_t, std::string>> steps;  // an empty string: resized to it
    std::uint64_t size;
    bool known = true;
  } cases[] = {
      {"front to back", true, {{0, "abc"}, {3, "def"}}, 6},
      {"nothing written", true, {}, 0},
      {"a cut to its own size", true, {{0, "abc"}, {3, ""}}, 3},
      {"written back over itself", true, {{0, "abcdef"}, {2, "XY"}}, 6},
      {"the same place twice", true, {{0, "abc"}, {0, "abc"}}, 3},
      {"out of order", true, {{3, "def"}, {0, "abc"}}, 6},
      {"out of order, a run joining two", true, {{6, "gh"}, {2, "cd"}, {4, "ef"}, {0, "ab"}}, 8},
      {"a hole", true, {{0, "ab"}, {4, "cd"}}, 6},
      {"cut shorter, then written on", true, {{0, "abcdef"}, {3, ""}, {3, "gh"}}, 5},
      {"cut below a run ahead", true, {{5, "xyz"}, {0, "ab"}, {4, ""}, {2, "cd"}}, 4},
      {"grown by a cut", true, {{0, "ab"}, {4, ""}}, 4},
      {"begun from a copy", false, {{0, "abc"}}, 3, false},
      {"the file larger than what was written", true, {{0, "abc"}}, 9, false},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir.write(c.what, "");
    RunningDigest digest(file, c.empty);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : c.steps) {
      if (bytes.empty()) {
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(at)), 0);
        digest.resized(at);
      } else {
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(bytes.size()));
        digest.wrote(at, bytes.size());
      }
    }
    ::close(fd);
    const auto got = digest.digestOf(c.size);
    if (c.known) {
      std::ifstream in(file, std::ios::binary);
      const std::string held{std::istreambuf_iterator<char>(in), {}};
      EXPECT_EQ(got, FileHasher::sha256(held));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

// A file large enough to be hashed beside its writer, in pieces that do
// not line up with the blocks it is read in: front to back, with pieces
// swapped, and with more separate runs ahead than the window keeps.
TEST(RunningDigest, HashesALargeFileBesideItsWriterInWhateverOrder) {
  test::TempDir dir;
  std::string bytes(20 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  constexpr std::size_t piece = 100'003;  // some 200 pieces: far more than the window
  const std::size_t pieces = (bytes.size() + piece - 1) / piece;
  const struct {
    const char* what;
    std::vector<std::size_t> order;  // the pieces, as written
    bool known;
  } cases[] = {
      {"front to back",
       [&] {
         std::vector<std::size_t> o(pieces);
         for (std::size_t i = 0; i < pieces; ++i) o[i] = i;
         return o;
       }(),
       true},
      {"pieces swapped in pairs",
       [&] {
         std::vector<std::size_t> o;
         for (std::size_t i = 0; i < pieces; i += 2) {
           if (i + 1 < pieces) o.push_back(i + 1);
           o.push_back(i);
         }
         return o;
       }(),
       true},
      {"every other piece first, past the window",
       [&] {
         std::vector<std::size_t> o;
         for (std::size_t i = 1; i < pieces; i += 2) o.push_back(i);
         for (std::size_t i = 0; i < pieces; i += 2) o.push_back(i);
         return o;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir.write(c.what, "");
    RunningDigest digest(file, true);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::size_t i : c.order) {
      const std::size_t at = i * piece, n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)),
                static_cast<ssize_t>(n));
      digest.wrote(at, n);
    }
    ::close(fd);
    const auto got = digest.digestOf(bytes.size());
    if (c.known) {
      EXPECT_EQ(got, FileHasher::sha256(bytes));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

// Bytes once hashed are settled: a write or a cut over them gives up.
TEST(RunningDigest, AChangeOverHashedBytesGivesUp) {
  test::TempDir dir;
  for (const bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut" : "written");
    const auto file = dir.write(cut ? "cut" : "written", "");
    RunningDigest digest(file, true);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "abcdef", 6, 0), 6);
    digest.wrote(0, 6);
    ASSERT_EQ(digest.digestOf(6), FileHasher::sha256("abcdef"));  // hashes all six
    if (cut) {
      EXPECT_EQ(::ftruncate(fd, 2), 0);
      digest.resized(2);
    } else {
      ASSERT_EQ(::pwrite(fd, "X", 1, 3), 1);
      digest.wrote(3, 1);
    }
    ::close(fd);
    EXPECT_EQ(digest.digestOf(cut ? 2 : 6), std::nullopt);
  }
}

TEST(RunningDigest, TheUploaderTakesAVouchedDigestOnlyWhileTheFileHoldsIt) {
  test::TempDir dir;
  const auto file = dir.write("staged", "written here");
  // A digest no file has: seen coming back, it was taken, not computed.
  const std::string vouched(64, 'e');
  if (!TrovUploader::vouch(file, vouched))
    GTEST_SKIP() << "the file system of " << dir.path() << " keeps no user attributes";
  EXPECT_EQ(TrovUploader::sha256Of(file), vouched);
  {
    std::ofstream more(file, std::ios::app);
    more << " and more";
  }
  EXPECT_EQ(TrovUploader::sha256Of(file), FileHasher::sha256("written here and more"));
  EXPECT_FALSE(TrovUploader::vouch(file, "not a digest"));
}

}  // namespace
}  // namespace trov
