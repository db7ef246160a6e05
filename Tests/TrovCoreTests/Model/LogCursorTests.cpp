#include <gtest/gtest.h>

#include <fstream>

#include "Platform/Json.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/LogCursor.hpp"

namespace fs = std::filesystem;

using namespace trov;
using trov::test::TempDir;

namespace {

void append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

}  // namespace

TEST(LogCursor, HandsOutWhatWasAppendedSinceTheLastCall) {
  TempDir dir;
  const auto log = dir.write("transfer.log", std::string(50, 'x'));
  const LogCursor at50{50};
  auto r = LogCursor::unread(log, at50, 1'500'000);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.next, at50);

  std::string line(99, 'y');
  line += '\n';
  append(log, line);
  r = LogCursor::unread(log, at50, 1'500'000);
  EXPECT_EQ(r.text, line);
  EXPECT_EQ(r.next.offset, 150u);

  // A file that does not exist keeps the cursor.
  r = LogCursor::unread(dir / "missing.log", at50, 100);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.next, at50);
}

TEST(LogCursor, ACapKeepsTheNewestWholeLines) {
  TempDir dir;
  const auto log = dir.write("l", "aaaa\nbbbb\ncccc\ndddd\neeee");
  auto r = LogCursor::unread(log, {}, 12);
  EXPECT_EQ(r.text, "dddd\neeee");
  EXPECT_EQ(r.next.offset, 24u);

  // No line feed in what is left: all of it.
  const auto oneLine = dir.write("one", std::string(40, 'z'));
  EXPECT_EQ(LogCursor::unread(oneLine, {}, 10).text, std::string(10, 'z'));

  // A cap of 0 gives nothing but still moves to the end.
  r = LogCursor::unread(log, {}, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.next.offset, 24u);

  // A CR LF is one character: its line feed does not start a line.
  const auto crlf = dir.write("crlf", "0123456789ab\r\ncd\nef");
  EXPECT_EQ(LogCursor::unread(crlf, {}, 8).text, "ef");
  const auto onlyCrlf = dir.write("only", "0123456789ab\r\ncdef");
  EXPECT_EQ(LogCursor::unread(onlyCrlf, {}, 7).text, "b\r\ncdef");
}

TEST(LogCursor, AShorterFileIsReadFromItsStart) {
  TempDir dir;
  const auto log = dir.write("l", "new\nlines\n");
  auto r = LogCursor::unread(log, LogCursor{500}, 1'500'000);
  EXPECT_EQ(r.text, "new\nlines\n");  // no partial first line dropped
  EXPECT_EQ(r.next.offset, 10u);
  // Longer than the cap: its newest bytes, still without dropping a line.
  r = LogCursor::unread(log, LogCursor{500}, 4);
  EXPECT_EQ(r.text, "nes\n");
}

TEST(LogCursor, IllFormedBytesComeOutAsReplacementCharacters) {
  TempDir dir;
  const auto log = dir.write("l", "ok\xFFok\n");
  EXPECT_EQ(LogCursor::unread(log, {}, 100).text, "ok\uFFFDok\n");
  // A character cut by the cap at the start is dropped with its line.
  const auto cut = dir.write("cut", "\xE2\x80\x93\xE2\x80\x93\nend");
  EXPECT_EQ(LogCursor::unread(cut, {}, 6).text, "end");
}

TEST(LogCursor, CodesAsJson) {
  EXPECT_EQ(json::dump(json::encode(LogCursor{42})), R"({"offset":42})");
  EXPECT_EQ(json::decode<LogCursor>(json::parse(R"({"offset":7})")), LogCursor{7});
  EXPECT_THROW(json::decode<LogCursor>(json::parse(R"({"offset":-1})")), JsonDecodeError);
}
