#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "Support/ScopedBundleID.hpp"
#include "Support/SmallFileSystem.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/TransferLog.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr const char* kStamp = "3 Mar 2025, 09:30:07  ";

class TransferLogTest : public testing::Test {
 protected:
  test::TempDir dir;
  ManualClock clock{sys_days{year{2025} / March / 3} + 9h + 30min + 7s + 400ms};
  fs::path path = dir / "Logs/Trov/transfer.log";

  TransferLog makeLog(std::int64_t maxBytes = TransferLog::standardMaxBytes) {
    return TransferLog(path, maxBytes, clock, "UTC");
  }
  std::string fileText(const fs::path& p) const { return readFile(p).value_or("<none>"); }
};

TEST_F(TransferLogTest, FirstWriteMakesTheFolderAndTheFile) {
  ::setenv("LANG", "de_DE.UTF-8", 1);
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  TransferLog log = makeLog();
  log.write("Landed and checked: Clients/Acme/a.jpg");
  ::unsetenv("LC_ALL");
  ::unsetenv("LANG");
  EXPECT_EQ(fileText(path), "3 Mar 2025, 09:30:07  Landed and checked: Clients/Acme/a.jpg\n");

  clock.advance(hours(24 * 7) + 5h);
  log.write("Finished: Acme shoot");
  EXPECT_EQ(fileText(path),
            "3 Mar 2025, 09:30:07  Landed and checked: Clients/Acme/a.jpg\n"
            "10 Mar 2025, 14:30:07  Finished: Acme shoot\n");
}

TEST_F(TransferLogTest, RotatesOnlyWhenOverTheCap) {
  const std::string record = std::string(kStamp) + "0123456789\n";  // 33 bytes
  const auto size = static_cast<std::int64_t>(record.size());
  TransferLog log = makeLog(2 * size);
  const fs::path previous = dir / "Logs/Trov/transfer.previous.log";
  ASSERT_EQ(TransferLog::previousPath(path), previous);

  log.write("0123456789");
  log.write("0123456789");  // exactly at the cap: not over it
  log.write("0123456789");
  EXPECT_FALSE(fs::exists(previous));
  EXPECT_EQ(fileText(path), record + record + record);

  log.write("first of the new");  // over the cap: moved aside first
  EXPECT_EQ(fileText(previous), record + record + record);
  EXPECT_EQ(fileText(path), std::string(kStamp) + "first of the new\n");

  log.write("0123456789");
  log.write("0123456789");  // over again: replaces the older previous file
  EXPECT_EQ(fileText(previous), std::string(kStamp) + "first of the new\n" + record);
  EXPECT_EQ(fileText(path), record);
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 2);
}

TEST_F(TransferLogTest, TailCountsPiecesBetweenLineFeeds) {
  TransferLog log = makeLog();
  EXPECT_EQ(log.tail(3), "");  // no file
  log.write("one");
  log.write("two\nand a half");  // one record over two lines
  log.write("three");
  const std::string one = std::string(kStamp) + "one\n";
  const std::string two = std::string(kStamp) + "two\nand a half\n";
  const std::string three = std::string(kStamp) + "three\n";
  EXPECT_EQ(log.tail(0), "");
  EXPECT_EQ(log.tail(-1), "");
  EXPECT_EQ(log.tail(1), "");
  EXPECT_EQ(log.tail(2), three);
  EXPECT_EQ(log.tail(3), "and a half\n" + three);
  EXPECT_EQ(log.tail(100), one + two + three);

  test::TempDir other;
  TransferLog notText(other.write("bad.log", "\xFF\xFE\n"), 100, clock, "UTC");
  EXPECT_EQ(notText.tail(5), "");
}

TEST_F(TransferLogTest, EchoGetsTheRecordAsWritten) {
  TransferLog log = makeLog();
  std::vector<std::string> echoed;
  log.setEcho([&](const std::string& line) { echoed.push_back(line); });
  log.write("Paused");
  ASSERT_EQ(echoed.size(), 1u);
  EXPECT_EQ(echoed[0], fileText(path));
}

TEST_F(TransferLogTest, WritersThatShareAFileLoseNoLine) {
  // Two logs over one file stand for two processes: nothing orders their
  // writes but append mode.
  TransferLog a = makeLog();
  TransferLog b = makeLog();
  constexpr int kEach = 400;
  auto writeMany = [](TransferLog& log, const char* who) {
    for (int i = 0; i < kEach; ++i) log.write(std::string(who) + " " + std::to_string(i));
  };
  std::thread ta(writeMany, std::ref(a), "a");
  std::thread tb(writeMany, std::ref(b), "b");
  ta.join();
  tb.join();

  std::istringstream in(fileText(path));
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    ASSERT_EQ(line.rfind(kStamp, 0), 0u) << line;
    seen.insert(line.substr(std::string(kStamp).size()));
  }
  EXPECT_EQ(seen.size(), 2u * kEach);
}

TEST_F(TransferLogTest, ManyWritersOfOneLogKeepEachRecordWholeAndInItsWritersOrder) {
  // Five threads write one log as the file workers do, the clock moves on
  // now and then so that the look at the path comes between records in
  // flight, and the log rotates once on the way. Records of many lengths
  // cross pages often. A record that landed elsewhere than the log's
  // account of the file's end says, or a look at the end that saw one of
  // ours half written, shows as a line without a stamp or as an empty line;
  // one written to a file closed under it is missing.
  TransferLog log = makeLog(400'000);
  constexpr int kEach = 600;
  std::atomic<bool> writing{true};
  auto writeMany = [](TransferLog& to, int who) {
    for (int i = 0; i < kEach; ++i)
      to.write(std::to_string(who) + " " + std::to_string(i) + " " +
               std::string(static_cast<std::size_t>((i * 37 + who * 11) % 300), 'x'));
  };
  std::vector<std::thread> writers;
  for (int who = 0; who < 5; ++who) writers.emplace_back(writeMany, std::ref(log), who);
  std::thread ticking([&] {
    while (writing) {
      clock.advance(1s);
      std::this_thread::yield();
    }
  });
  for (auto& writer : writers) writer.join();
  writing = false;
  ticking.join();

  ASSERT_TRUE(fs::exists(TransferLog::previousPath(path)));
  std::istringstream in(fileText(TransferLog::previousPath(path)) + fileText(path));
  std::vector<int> next(5, 0);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const auto stampEnd = line.find("  ");
    ASSERT_NE(stampEnd, std::string::npos) << "line " << lines << ": " << line;
    std::istringstream fields(line.substr(stampEnd + 2));
    int who = -1;
    int i = -1;
    std::string filler;
    fields >> who >> i >> filler;
    ASSERT_TRUE(who >= 0 && who < 5) << "line " << lines << ": " << line;
    EXPECT_EQ(i, next[static_cast<std::size_t>(who)]++) << line;
    EXPECT_EQ(filler, std::string(static_cast<std::size_t>((i * 37 + who * 11) % 300), 'x'))
        << "line " << lines;
  }
  EXPECT_EQ(lines, 5 * kEach);
}

TEST_F(TransferLogTest, ARecordCutShortIsNeverGluedToTheNext) {
  // Left by a write that a full disk cut short: no line feed at the end.
  dir.write("Logs/Trov/transfer.log", std::string(kStamp) + "Sending a.b");
  TransferLog log = makeLog();
  log.write("Paused");
  EXPECT_EQ(fileText(path), std::string(kStamp) + "Sending a.b\n" + kStamp + "Paused\n");
}

TEST_F(TransferLogTest, OnAFullDiskTheNextRecordStartsOnItsOwnLine) {
  auto disk = test::SmallFileSystem::mount(64 * 1024);
  if (!disk) GTEST_SKIP() << test::SmallFileSystem::whyNot();
  path = *disk / "transfer.log";
  TransferLog log = makeLog();
  log.write("first");
  disk->fill();
  // Longer than what is left of the log's one page: the write is cut short.
  log.write(std::string(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 'x'));
  const auto cut = fileText(path);
  ASSERT_NE(cut.back(), '\n') << "the write was not cut short";
  disk->release();
  log.write("after");
  EXPECT_EQ(fileText(path), cut + "\n" + kStamp + "after\n");
}

// A record the file does not take is not lost: it goes to standard error,
// which the desktop session's journal keeps.
TEST_F(TransferLogTest, ARecordTheFileDoesNotTakeGoesToStandardError) {
  // No folder can be made where a file lies.
  dir.write("Logs", "a file");
  {
    TransferLog log = makeLog();
    testing::internal::CaptureStderr();
    log.write("Could not save the queue; it is tried again at the next change (full)");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("transfer.log: ") + kStamp +
                  "Could not save the queue; it is tried again at the next change (full)\n");
  }

  auto disk = test::SmallFileSystem::mount(64 * 1024);
  if (!disk) GTEST_SKIP() << test::SmallFileSystem::whyNot();
  path = *disk / "transfer.log";
  TransferLog log = makeLog();
  testing::internal::CaptureStderr();
  log.write("first");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a record the file took";
  disk->fill();
  const auto before = fileText(path);
  testing::internal::CaptureStderr();
  log.write(std::string(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), 'y'));
  log.write("Could not save the queue");
  const std::string said = testing::internal::GetCapturedStderr();
  disk->release();
  EXPECT_NE(said.find(std::string(kStamp) + std::string(::sysconf(_SC_PAGESIZE), 'y') + "\n"),
            std::string::npos)
      << "a record cut short goes whole";
  EXPECT_TRUE(said.ends_with(std::string("transfer.log: ") + kStamp + "Could not save the queue\n"))
      << said;
  EXPECT_EQ(fileText(path).find("Could not save the queue"), std::string::npos);
  EXPECT_TRUE(fileText(path).starts_with(before));
}

TEST_F(TransferLogTest, AFileMovedOrRemovedUnderTheLogStartsAgainAtItsPathWithinASecond) {
  TransferLog log = makeLog();
  const std::string later = "3 Mar 2025, 09:30:08  ";
  log.write("one");
  // Another writer of the same file rotated it, then somebody removed it.
  // The path is looked at once a second: within the second the records
  // follow the file moved aside.
  fs::rename(path, dir / "moved.log");
  log.write("one and a half");
  clock.advance(1s);
  log.write("two");
  EXPECT_EQ(fileText(dir / "moved.log"),
            std::string(kStamp) + "one\n" + kStamp + "one and a half\n");
  EXPECT_EQ(fileText(path), later + "two\n");
  fs::remove(path);
  clock.advance(1s);
  log.write("three");
  EXPECT_EQ(fileText(path), "3 Mar 2025, 09:30:09  three\n");

  // Another writer's record cut short in between is seen at the next look:
  // ours does not run on from it.
  dir.write("Logs/Trov/transfer.log", fileText(path) + "cut sh");
  clock.advance(1s);
  log.write("four");
  EXPECT_TRUE(fileText(path).ends_with("cut sh\n3 Mar 2025, 09:30:10  four\n")) << fileText(path);
}

TEST(TransferLogLocation, LivesInTheBuildsOwnLogsFolder) {
  test::TempDir dir;
  const Folders folders = Folders::under(dir.path());
  test::ScopedBundleID bundle("example.trov.mac");
  dir.write("state/Trov Transfer/Logs/transfer.log", "old\n");
  EXPECT_EQ(TransferLog::defaultPath(folders), dir / "state/Trov/Logs/transfer.log");
  EXPECT_EQ(readFile(dir / "state/Trov/Logs/transfer.log"), "old\n");
}

}  // namespace
}  // namespace trov
