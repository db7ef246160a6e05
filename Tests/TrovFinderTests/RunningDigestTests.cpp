// The digest a staged file's writers make as they write, and the uploader
// taking it in place of reading the file through while the file holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "RunningDigest.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"
#include "TrovProvider/TrovUploader.hpp"

namespace trov {
namespace {

TEST(RunningDigest, SpeaksOnlyForAFileWrittenFrontToBack) {
  const struct {
    const char* what;
    bool empty;
    std::vector<std::pair<std::uint64_t, std::string>> steps;  // an empty string: resized to it
    std::uint64_t size;
    std::optional<std::string> whole;  // the file's bytes, when the digest is known
  } cases[] = {
      {"front to back", true, {{0, "abc"}, {3, "def"}}, 6, "abcdef"},
      {"nothing written", true, {}, 0, ""},
      {"a cut to its own size", true, {{0, "abc"}, {3, ""}}, 3, "abc"},
      {"written back over itself", true, {{0, "abcdef"}, {2, "XY"}}, 6, std::nullopt},
      {"the same place twice", true, {{0, "abc"}, {0, "abc"}}, 3, std::nullopt},
      {"a hole", true, {{0, "ab"}, {4, "cd"}}, 6, std::nullopt},
      {"cut shorter, then written on", true, {{0, "abcdef"}, {3, ""}, {3, "gh"}}, 5, std::nullopt},
      {"grown by a cut", true, {{0, "ab"}, {4, ""}}, 4, std::nullopt},
      {"begun from a copy", false, {{0, "abc"}}, 3, std::nullopt},
      {"the file larger than what was written", true, {{0, "abc"}}, 9, std::nullopt},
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
    if (c.whole) {
      EXPECT_EQ(got, FileHasher::sha256(*c.whole));
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

// A file large enough to be hashed beside its writer, in blocks that do
// not line up with the reads, with a write over hashed bytes giving up.
TEST(RunningDigest, HashesALargeFileBesideItsWriter) {
  test::TempDir dir;
  std::string bytes(20 * 1024 * 1024 + 12345, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  for (const bool overwritten : {false, true}) {
    SCOPED_TRACE(overwritten ? "overwritten" : "front to back");
    const auto file = dir.write(overwritten ? "over" : "whole", "");
    RunningDigest digest(file, true);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr std::size_t piece = 300'001;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const std::size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)),
                static_cast<ssize_t>(n));
      digest.wrote(at, n);
    }
    if (overwritten) {
      ASSERT_EQ(::pwrite(fd, "x", 1, 5), 1);
      digest.wrote(5, 1);
      bytes[5] = 'x';
    }
    ::close(fd);
    const auto got = digest.digestOf(bytes.size());
    if (overwritten) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, FileHasher::sha256(bytes));
    }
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
