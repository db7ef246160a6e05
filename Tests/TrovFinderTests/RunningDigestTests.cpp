// The digest a staged file's writers make as they write, and the uploader
// taking it in place of reading the file through while the file holds.
#include <gtest/gtest.h>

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunningDigest digest(c.empty);
    for (const auto& [at, bytes] : c.steps) {
      if (bytes.empty()) {
        digest.resized(at);
      } else {
        digest.wrote(bytes.data(), bytes.size(), at);
      }
    }
    const auto got = digest.digestOf(c.size);
    if (c.whole) {
      EXPECT_EQ(got, FileHasher::sha256(*c.whole));
    } else {
      EXPECT_EQ(got, std::nullopt);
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
