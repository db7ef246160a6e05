/*
 * Exercises how the model measures and frees the disk space it uses. Work is started through
 * housekeeping() and its outcome arrives later on the rig's queue, as cacheReport for a measuring
 * and lastFreed for a freeing, so each test lays out files, starts the work and then waits for the
 * field to be published. The rig's finder stands in for the mount: it supplies what is held or
 * evicted and counts how often it was asked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Platform/Files.hpp"
#include "TrovApp/Views/SettingsWindowModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"
#include "TrovAppTests/App/ModelRig.hpp"
#include "TrovCore/Model/AppIdentity.hpp"

namespace trov::test {
namespace {

// Keeps the report's order, so the comparisons below check the order of the lines too.
std::vector<std::string> names(const LocalCache::Report& report) {
  std::vector<std::string> out;
  for (const auto& line : report.lines) out.push_back(line.name);
  return out;
}

// Runs the queue until `field` is published again.
template <class T>
void waitFor(ModelRig& rig, Published<T>& field) {
  // Subscribing does not deliver the current value, so a publish that happened before this call
  // does not count. Start the work and wait for it without running the queue in between, or the
  // wait misses its publish.
  bool changed = false;
  auto watch = field.subscribe([&](const T&) { changed = true; });
  EXPECT_TRUE(rig.queue.runUntil([&] { return changed; }));
}

// Replaces a file that is already there. The stream is a temporary, closed at the end of its
// statement, so the text is on disk when the path is returned.
std::filesystem::path put(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  return path;
}

std::filesystem::path logFolder(AppModel& model) {
  return model.log().path().parent_path();
}

TEST(AppModelCache, MeasuresTheFinderFirstThenTheOwnFoldersWithoutEmptyOnes) {
  ModelRig rig;
  AppModel& model = rig.start();
  const auto cache = rig.folders.caches(AppIdentity::bundleID());
  std::filesystem::create_directories(cache);  // empty: no line
  put(logFolder(model) / "transfer.previous.log", std::string(10'000, 'x'));

  // The names in the third field are the logs still being written. They are spared when space is
  // freed, yet their bytes count in the measuring.
  EXPECT_EQ(model.housekeeping().cachePlaces(),
            (std::vector<LocalCache::Place>{
                {"Cached by the system", cache, {}},
                {"Old logs", logFolder(model), {"transfer.log", "TrovFinder.log"}},
            }));

  model.housekeeping().measureCache();
  waitFor(rig, model.cacheReport);
  EXPECT_EQ(names(model.cacheReport.get()), (std::vector<std::string>{"Old logs"}));
  // The expected size covers the whole folder: the 10,000 bytes of the previous log plus whatever
  // the current log holds by now.
  EXPECT_EQ(model.cacheReport.get().lines[0].bytes, LocalCache::size(logFolder(model)))
      << "the current log counts too";

  // A mount that answers with zero bytes is left out just like an empty folder.
  rig.finder->held.set(FinderMount::Held{.bytes = 0, .files = 0});
  model.housekeeping().measureCache();
  waitFor(rig, model.cacheReport);
  EXPECT_EQ(names(model.cacheReport.get()), (std::vector<std::string>{"Old logs"}));

  rig.finder->held.set(FinderMount::Held{.bytes = 7'000, .files = 2});
  // Earlier measurings have asked the finder already, so the check is relative to this count.
  const int measured = rig.finder->measured;
  model.housekeeping().measureCache();
  waitFor(rig, model.cacheReport);
  EXPECT_EQ(rig.finder->measured, measured + 1);
  EXPECT_EQ(names(model.cacheReport.get()),
            (std::vector<std::string>{"Opened from the trov in the file manager", "Old logs"}));
  EXPECT_EQ(model.cacheReport.get().lines[0].bytes, 7'000);
}

TEST(AppModelCache, FreeingKeepsTheCurrentLogAndFilesInFlightAndCountsTheFinder) {
  ModelRig rig;
  rig.process.environment["TROV_TOKEN"] = "token";
  AppModel& model = rig.start();
  const auto cache = rig.folders.caches(AppIdentity::bundleID());
  put(logFolder(model) / "transfer.previous.log", "old");
  const auto hostLog = put(logFolder(model) / "TrovFinder.log", "the mount host's, being written");
  put(cache / "thumbs" / "a.png", "png");
  put(cache / "clip.mov", "bytes");
  // Marks clip.mov as in flight. The freeing must then pass over it and name it in its sentence.
  rig.sendHeldFiles(std::vector<std::filesystem::path>{cache / "clip.mov"});
  rig.finder->evicting = LocalCache::Freed{.bytes = 5'000'000, .left = {}};
  // Watched from before the freeing: the measuring it starts may publish
  // within the same run of the queue as the sentence.
  bool measuredAfterFreeing = false;
  auto watch = model.cacheReport.subscribe(
      [&](const auto&) { measuredAfterFreeing = model.lastFreed.get().has_value(); });

  model.housekeeping().freeUpSpace();
  waitFor(rig, model.lastFreed);
  // The finder's 5,000,000 bytes and the two small local files, "old" and "png" with 3 bytes each,
  // make 5,000,006, which is shown as 5 MB. A single file left behind is called by its name.
  EXPECT_EQ(model.lastFreed.get(), "Freed 5 MB. clip.mov is still in use, so it was left alone.");
  EXPECT_EQ(rig.logLines().back(), "Freed up space on this computer: " + *model.lastFreed.get());
  EXPECT_EQ(rig.finder->freed, 1);
  EXPECT_TRUE(std::filesystem::exists(model.log().path()));
  EXPECT_TRUE(std::filesystem::exists(hostLog)) << "a log still written is no old log";
  EXPECT_TRUE(std::filesystem::exists(cache / "clip.mov"));
  EXPECT_FALSE(std::filesystem::exists(logFolder(model) / "transfer.previous.log"));
  // Subfolders of a place go as a whole, not just the files in them.
  EXPECT_FALSE(std::filesystem::exists(cache / "thumbs"));
  EXPECT_TRUE(std::filesystem::exists(cache)) << "the place itself stays";

  // And it measures again afterwards.
  EXPECT_TRUE(rig.queue.runUntil([&] { return measuredAfterFreeing; }));
}

TEST(AppModelCache, NothingToFree) {
  ModelRig rig;
  AppModel& model = rig.start();
  // The current log exists by now but is spared, so nothing is freed and the sentence says so
  // without an amount.
  model.housekeeping().freeUpSpace();
  waitFor(rig, model.lastFreed);
  EXPECT_EQ(model.lastFreed.get(), "There was nothing to free.");
  EXPECT_EQ(rig.logLines().back(), "Freed up space on this computer: There was nothing to free.");
}

TEST(AppModelCache, FinderItemsLeftAreNamedAfterTheLocalOnes) {
  ModelRig rig;
  AppModel& model = rig.start();
  // Two names left are told as a number, where a single one would be named. Freeing nothing does
  // not suppress the second sentence.
  rig.finder->evicting = LocalCache::Freed{.bytes = 0, .left = {"a.mov", "b.mov"}};
  model.housekeeping().freeUpSpace();
  waitFor(rig, model.lastFreed);
  EXPECT_EQ(model.lastFreed.get(),
            "There was nothing to free. 2 files are still in use, so they were left alone.");
}

TEST(AppModelCache, AFolderOtherProgramsShareIsNeverEmptied) {
  TempDir shared;
  // Both variables have to be set before fromEnvironment() reads them, and the rig's folders
  // replaced before start() builds the model on them.
  const ScopedVariable cacheHome("XDG_CACHE_HOME", shared.path().string());
  const ScopedVariable stateHome("XDG_STATE_HOME", shared.path().string());
  ModelRig rig;
  rig.folders = Folders::fromEnvironment();
  // Stops here if the cache home is not the shared folder, since the checks below would then pass
  // without proving anything.
  ASSERT_EQ(rig.folders.cacheHome, shared.path());
  const auto others = shared.write("other.db", "theirs");
  shared.write("another/settings.ini", "theirs");
  AppModel& model = rig.start();
  // These two belong to the application and must go, while the neighbours written above stay.
  // Freeing therefore has to work on the application's own subfolders, never on the cache or state
  // home itself.
  const auto ours = put(rig.folders.caches(AppIdentity::bundleID()) / "x.bin", "ours"),
             oldLog = put(logFolder(model) / "transfer.previous.log", "old");

  model.housekeeping().freeUpSpace();
  waitFor(rig, model.lastFreed);
  EXPECT_TRUE(std::filesystem::exists(others));
  EXPECT_TRUE(std::filesystem::exists(shared.path() / "another" / "settings.ini"));
  EXPECT_TRUE(std::filesystem::exists(model.log().path()));
  EXPECT_FALSE(std::filesystem::exists(ours));
  EXPECT_FALSE(std::filesystem::exists(oldLog));
}

TEST(AppModelCache, TheSettingsWindowMeasuresEachTimeItIsShown) {
  ModelRig rig;
  AppModel& model = rig.start();
  SettingsWindowModel window(settingsWindowPorts(model));
  // The start may have measured already, so each showing is compared with this count and must add
  // exactly one.
  const int before = rig.finder->measured;
  for (int shown = 1; shown <= 2; ++shown) {
    window.shown();
    waitFor(rig, model.cacheReport);
    EXPECT_EQ(rig.finder->measured, before + shown);
  }
}

}  // namespace
}  // namespace trov::test
