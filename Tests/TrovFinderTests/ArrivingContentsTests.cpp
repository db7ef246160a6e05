// Reads of a file's contents while its fetch brings them: answered as the
// bytes come, never before, and all of them when the fetch fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "ArrivingContents.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

// What each read was answered, in the order the answers came.
struct ArrivingAnswers {
  std::vector<std::string> got;  // the bytes read, or "E<errno>"

  ArrivingContents::ReadAnswer reader(std::uint64_t offset) {
    return [this, offset](int fd, std::uint64_t size, int error) {
      if (error) return got.push_back("E" + std::to_string(error));
      std::string bytes(size, '\0');
      const ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
      bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
      got.push_back(bytes);
    };
  }
};

void appendTo(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

TEST(ArrivingContents, ReadsAreAnsweredOnceTheirBytesAreThere) {
  test::TempDir dir;
  const auto file = dir / "arriving";
  appendTo(file, "");
  ArrivingContents contents;
  ArrivingAnswers answers;
  std::vector<int> opens;
  contents.whenStarted([&](int error) { opens.push_back(error); });
  contents.read(0, 4, answers.reader(0));
  EXPECT_TRUE(opens.empty()) << "nothing has arrived yet";

  appendTo(file, "abcdef");
  contents.arrived(file, 6, 10);
  EXPECT_EQ(opens, std::vector<int>{0});
  EXPECT_EQ(answers.got, std::vector<std::string>{"abcd"});

  contents.read(4, 4, answers.reader(4));    // two of its bytes are still to come
  contents.read(8, 100, answers.reader(8));  // runs past the announced end
  contents.read(2, 2, answers.reader(2));    // there already: at once
  EXPECT_EQ(answers.got, (std::vector<std::string>{"abcd", "cd"}));

  appendTo(file, "gh");
  contents.arrived(file, 8, 10);
  EXPECT_EQ(answers.got, (std::vector<std::string>{"abcd", "cd", "efgh"}));
  appendTo(file, "ij");
  contents.arrived(file, 10, 10);
  EXPECT_EQ(answers.got, (std::vector<std::string>{"abcd", "cd", "efgh", "ij"}));
  contents.read(10, 4, answers.reader(10));  // the end: nothing, at once
  EXPECT_EQ(answers.got.back(), "");

  // Whole: every read from the kept file, which a later open starts on.
  const auto kept = dir / "kept";
  std::filesystem::rename(file, kept);
  contents.finished(kept);
  EXPECT_EQ(contents.waitEnded(), 0);
  contents.read(6, 100, answers.reader(6));
  EXPECT_EQ(answers.got.back(), "ghij");
  contents.whenStarted([&](int error) { opens.push_back(error); });
  EXPECT_EQ(opens, (std::vector<int>{0, 0}));
}

// Without an announced length a read that runs past what came waits for
// the end; a later attempt's file is read from when it is named.
TEST(ArrivingContents, AnUnknownEndWaitsForTheWholeFileAndANewAttemptIsFollowed) {
  test::TempDir dir;
  const auto first = dir / "first", repeat = dir / "repeat";
  appendTo(first, "abc");
  ArrivingContents contents;
  ArrivingAnswers answers;
  contents.arrived(first, 3, std::nullopt);
  contents.read(0, 8, answers.reader(0));
  EXPECT_TRUE(answers.got.empty());

  appendTo(repeat, "ab");
  contents.arrived(repeat, 2, std::nullopt);
  contents.read(0, 2, answers.reader(0));
  EXPECT_EQ(answers.got, std::vector<std::string>{"ab"});

  appendTo(repeat, "cde");
  contents.finished(repeat);
  EXPECT_EQ(answers.got, (std::vector<std::string>{"ab", "abcde"}));
}

// A fetch cut short answers what waits with EIO, and every read after it:
// the part that came is not read again. An open still waiting gets the
// fetch's own error.
TEST(ArrivingContents, AFailureAnswersEveryReadEIOAndWaitingOpensTheirError) {
  test::TempDir dir;
  const auto file = dir / "arriving";
  {
    ArrivingContents contents;
    ArrivingAnswers answers;
    appendTo(file, "abcd");
    contents.arrived(file, 4, 8);
    contents.read(0, 2, answers.reader(0));
    contents.read(2, 4, answers.reader(2));
    contents.read(6, 2, answers.reader(6));
    contents.failed(ECONNRESET);
    contents.read(0, 2, answers.reader(0));
    EXPECT_EQ(answers.got, (std::vector<std::string>{"ab", "E5", "E5", "E5"}));
    EXPECT_EQ(contents.waitEnded(), ECONNRESET);
    contents.arrived(file, 4, 8);  // a late report of the failed fetch
    contents.finished(file);
    contents.read(0, 2, answers.reader(0));
    EXPECT_EQ(answers.got.back(), "E5");
  }
  {
    ArrivingContents contents;
    std::vector<int> opens;
    contents.whenStarted([&](int error) { opens.push_back(error); });
    contents.failed(ENOENT);
    contents.whenStarted([&](int error) { opens.push_back(error); });
    EXPECT_EQ(opens, (std::vector<int>{ENOENT, ENOENT}));
  }
}

}  // namespace
}  // namespace trov
