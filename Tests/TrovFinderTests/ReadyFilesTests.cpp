#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "ReadyFiles.hpp"
#include "Support/TempDir.hpp"

namespace fs = std::filesystem;

using namespace trov;

namespace {

// The next file handed out, once the thread has made one.
std::optional<fs::path> takeSoon(ReadyFiles& ready) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (auto file = ready.take()) return file;
    if (std::chrono::steady_clock::now() > until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// Files are handed out empty, private, with the time of their taking and
// each once; what a killed host left goes at the start, and the files not
// taken go at the end, the ones taken stay.
TEST(ReadyFiles, HandsOutEmptyFilesOnceAndLeavesNoneBehind) {
  test::TempDir dir;
  const fs::path folder = dir / "ready";
  const fs::path into = dir / "into";
  fs::create_directories(folder);
  fs::create_directories(into);
  { std::ofstream(folder / "left-by-a-kill") << "x"; }

  std::set<fs::path> taken;
  {
    ReadyFiles ready(folder, into, 8);
    EXPECT_EQ(ready.take(), std::nullopt);  // not started
    ready.start();
    ASSERT_TRUE(takeSoon(ready));
    // Made ahead a while ago, handed out now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    for (int i = 0; i < 40; ++i) {
      const auto asked = fs::file_time_type::clock::now() - std::chrono::milliseconds(50);
      const auto file = takeSoon(ready);
      ASSERT_TRUE(file);
      EXPECT_TRUE(taken.insert(*file).second) << *file;
      EXPECT_EQ(file->parent_path(), into);
      EXPECT_EQ(fs::file_size(*file), 0u);
      struct stat st {};
      ASSERT_EQ(::stat(file->c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_GE(fs::last_write_time(*file), asked) << *file;
      EXPECT_LE(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 8);
    }
    EXPECT_FALSE(fs::exists(folder / "left-by-a-kill"));
  }
  EXPECT_FALSE(fs::exists(folder));
  for (const auto& file : taken) EXPECT_TRUE(fs::exists(file)) << file;
}

// While its folder cannot be made nothing is handed out (creates make their
// own files); a folder taken away is made again, and files with it.
TEST(ReadyFiles, HandsOutNothingWithoutItsFolderAndMakesItAgain) {
  test::TempDir dir;
  {
    ReadyFiles ready(dir / "no" / "such" / "folder", dir.path(), 8);
    ready.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ready.take(), std::nullopt);
  }

  ReadyFiles ready(dir / "ready", dir.path(), 8);
  ready.start();
  ASSERT_TRUE(takeSoon(ready));
  fs::remove_all(dir / "ready");
  // The files it holds are gone: each take hands out none and drops one.
  std::optional<fs::path> again;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!again && std::chrono::steady_clock::now() < until) {
    again = ready.take();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::exists(*again));
  EXPECT_EQ(fs::file_size(*again), 0u);
}
