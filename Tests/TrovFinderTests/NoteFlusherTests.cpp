#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "NoteFlusher.hpp"
#include "Support/Eventually.hpp"
#include "Support/TempDir.hpp"

namespace trov {
namespace {

TEST(NoteFlusher, NotesGoneBeforeTheirFlushAreNoFailureAndRealFailuresAreLogged) {
  test::TempDir dir;
  std::mutex mutex;
  std::vector<std::string> logged;
  const auto a = dir.write("unsent/a.json", "{}"), b = dir.write("unsent/b.json", "{}");
  {
    NoteFlusher flusher([&](const std::string& line) {
      std::lock_guard lock(mutex);
      logged.push_back(line);
    });
    flusher.add(a);
    flusher.add(b);
    // Sent, or its note taken back, before the flush came to it.
    flusher.add(dir / "unsent" / "sent.json");
    EXPECT_TRUE(flusher.flushAhead(dir / "unsent" / "gone.json")({}));
    EXPECT_TRUE(flusher.flushAhead(b)({}));
    // A note that cannot be flushed (here: below a file, not a folder).
    flusher.add(a / "note.json");
  }  // what was handed over is flushed before the flusher goes

  std::lock_guard lock(mutex);
  ASSERT_EQ(logged.size(), 2u);  // the note, then its "folder"
  EXPECT_NE(logged[0].find("could not flush the note " + (a / "note.json").string()),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("could not flush the folder " + a.string()), std::string::npos)
      << logged[1];
}

// A note waits a moment before its flush: one flushed ahead meanwhile, or
// gone, costs nothing more; one written again after its flush is flushed
// again.
TEST(NoteFlusher, ANoteIsFlushedOnceSettledUnlessFlushedAheadOrGoneMeanwhile) {
  using Clock = std::chrono::steady_clock;
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto a = dir.write("unsent/a.json", "{}"), b = dir.write("unsent/b.json", "{}"),
             c = dir.write("unsent/c.json", "{}");
  std::mutex mutex;
  std::vector<std::pair<fs::path, Clock::time_point>> files;
  int folders = 0;
  const auto count = [&](const fs::path& note) {
    std::lock_guard lock(mutex);
    return std::count_if(files.begin(), files.end(),
                         [&](const auto& flushed) { return flushed.first == note; });
  };
  const auto waitFor = [&](const fs::path& note, long times) {
    for (int i = 0; i < 1000 && count(note) < times; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count(note);
  };
  const auto settle = std::chrono::milliseconds(1000);
  NoteFlusher flusher([](const std::string& line) { ADD_FAILURE() << line; },
                      {.settle = settle, .flush = [&](const fs::path& path, int flags, bool* gone) {
                         std::lock_guard lock(mutex);
                         if (flags & O_DIRECTORY) {
                           ++folders;
                         } else if (fs::exists(path)) {
                           files.emplace_back(path, Clock::now());
                         } else if (gone) {
                           *gone = true;
                         }
                         return true;
                       }});

  const auto handed = Clock::now();
  flusher.add(a);
  flusher.add(b);
  flusher.add(c);
  fs::remove(c);  // sent before it settled
  ASSERT_TRUE(flusher.flushAhead(b)({}));
  const bool quick = Clock::now() - handed < settle;

  ASSERT_EQ(waitFor(a, 1), 1);
  {
    std::lock_guard lock(mutex);
    const auto flushedA = std::find_if(files.begin(), files.end(),
                                       [&](const auto& flushed) { return flushed.first == a; });
    EXPECT_GE(flushedA->second, handed + settle) << "flushed before it settled";
  }
  if (quick) {  // else the machine stalled past the moment, and either may have come first
    EXPECT_EQ(count(b), 1) << "flushed ahead, then again once settled";
    EXPECT_EQ(count(c), 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(folders, 2) << "once for b ahead, once for a";
  }

  // Written again after its flush: it is flushed again once settled.
  flusher.add(b);
  EXPECT_EQ(waitFor(b, 2), 2);
}

// A note asked for while another's flush is under way (a disk slow to
// flush it) is flushed meanwhile, in a round of its own; a wait returns
// only once its note is flushed.
TEST(NoteFlusher, ANoteFlushedAheadDoesNotWaitForTheRoundBeforeIt) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const auto slow = dir.write("unsent/slow.json", "{}"),
             quick = dir.write("unsent/quick.json", "{}");
  std::mutex mutex;
  std::condition_variable changed;
  bool slowBegun = false, released = false;
  std::vector<fs::path> flushed;
  NoteFlusher flusher(
      [](const std::string& line) { ADD_FAILURE() << line; },
      {.settle = std::chrono::hours(1), .flush = [&](const fs::path& path, int, bool*) {
         std::unique_lock lock(mutex);
         if (path == slow) {
           slowBegun = true;
           changed.notify_all();
           changed.wait(lock, [&] { return released; });
         }
         flushed.push_back(path);
         return true;
       }});
  const auto count = [&](const fs::path& path) {
    std::lock_guard lock(mutex);
    return std::count(flushed.begin(), flushed.end(), path);
  };

  auto waitSlow = std::async(std::launch::async, flusher.flushAhead(slow), std::stop_token{});
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return slowBegun; });
  }
  auto waitQuick = flusher.flushAhead(quick);
  EXPECT_TRUE(test::eventually([&] { return count(quick) == 1; }))
      << "waited for the round under way";
  EXPECT_EQ(waitSlow.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(waitSlow.get());
  EXPECT_TRUE(waitQuick({}));
  EXPECT_EQ(count(slow), 1);
}

}  // namespace
}  // namespace trov
