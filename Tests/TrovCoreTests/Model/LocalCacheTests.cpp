/*
 * Checks how the disk space Trov holds is measured and freed, mostly against real files in
 * temporary folders. A place is a name, a path and the entry names to keep. measure turns places
 * into report lines, while evict removes what is neither kept nor claimed by the in-use callback
 * and returns a Freed with the bytes and the names left behind. The last test passes the result of
 * applicationPlaces to evict, so the choice of folders and the deletion are checked together.
 */
#include <gtest/gtest.h>

#include "Support/TempDir.hpp"
#include "TrovCore/Model/Format.hpp"
#include "TrovCore/Model/LocalCache.hpp"

namespace fs = std::filesystem;

using namespace trov;
using namespace trov::LocalCache;
using trov::test::TempDir;

namespace {

// For the cases where the keep list alone should hold anything back.
const auto nothingInUse = [](const fs::path&) { return false; };

}  // namespace

TEST(LocalCache, NoPlaces) {
  EXPECT_EQ(measure({}).describe(), "Trov is holding nothing on this computer.");
  const Freed freed = evict({}, nothingInUse);
  EXPECT_EQ(freed, Freed{});
  EXPECT_EQ(freed.describe(), "There was nothing to free.");
}

TEST(LocalCache, MeasuresBytesOnDisk) {
  TempDir dir;
  dir.write("cache/a", std::string(10'000, 'a'));
  dir.write("cache/sub/.hidden", std::string(5'000, 'b'));
  // The folder exists but its one file has no bytes, so it should measure 0 and get no report
  // line, just like the missing folder.
  dir.write("empty/one", "");
  // A link to a large file adds nothing.
  const auto big = dir.write("elsewhere/big", std::string(100'000, 'c'));
  fs::create_symlink(big, dir / "cache/link");
  // A sparse file counts what it takes, not its length.
  const auto sparse = dir.write("sparse", "");
  fs::resize_file(sparse, 1'000'000'000);

  const std::int64_t cacheBytes = size(dir / "cache");
  // The lower bound is 10,000 + 5,000, so the hidden file in the subfolder must count. Disk use
  // depends on the file system's block size, hence a range; following the link would add 100,000
  // and break the upper bound.
  EXPECT_GE(cacheBytes, 15'000);
  EXPECT_LT(cacheBytes, 100'000);
  EXPECT_LT(size(sparse), 1'000'000);
  EXPECT_EQ(size(dir / "missing"), 0);

  const Report report = measure({{"Cached", dir / "cache", {}},
                                 {"Missing", dir / "missing", {}},
                                 {"Empty", dir / "empty", {}}});
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_EQ(report.lines[0], (Line{"Cached", cacheBytes}));
  EXPECT_EQ(report.describe(),
            "Trov is holding " + Format::bytes(cacheBytes) + " on this computer.");
}

TEST(LocalCache, EvictsAllButKeptAndInUseEntries) {
  TempDir dir;
  const auto logs = dir / "Logs";
  dir.write("Logs/transfer.log", std::string(4096, 'x'));
  dir.write("Logs/transfer.previous.log", std::string(8192, 'y'));
  dir.write("Logs/old/nested.log", std::string(4096, 'z'));
  const auto busy = dir.write("Logs/busy.log", std::string(4096, 'b'));
  // Measured before evicting, because size gives 0 for a path that is gone. Only the two entries
  // meant to go are added up.
  const std::int64_t expected = size(logs / "transfer.previous.log") + size(logs / "old");

  // Two different guards are at work: the keep list holds transfer.log and the callback holds
  // busy.log. Only the second is reported in left, by name and not by path.
  const Freed freed =
      evict({{"Old logs", logs, {"transfer.log"}}}, [&](const fs::path& p) { return p == busy; });
  EXPECT_EQ(freed.bytes, expected);
  EXPECT_EQ(freed.left, std::vector<std::string>{"busy.log"});
  EXPECT_TRUE(fs::exists(logs / "transfer.log"));
  EXPECT_TRUE(fs::exists(busy));
  EXPECT_FALSE(fs::exists(logs / "transfer.previous.log"));
  EXPECT_FALSE(fs::exists(logs / "old"));
  EXPECT_TRUE(fs::is_directory(logs));  // the place itself stays

  // A place that is one file goes itself, unless kept.
  const auto single = dir.write("single.bin", std::string(4096, 's'));
  EXPECT_GT(evict({{"One", single, {}}}, nothingInUse).bytes, 0);
  EXPECT_FALSE(fs::exists(single));
  const auto kept = dir.write("kept.bin", "k");
  // For a place that is one file, the keep list is matched against the file's own name. A kept
  // file is neither freed nor listed as left, so the result equals an empty Freed.
  EXPECT_EQ(evict({{"One", kept, {"kept.bin"}}}, nothingInUse), Freed{});
  EXPECT_TRUE(fs::exists(kept));

  // Removing a link frees nothing of its target, and leaves the target alone.
  const auto target = dir.write("target/big", std::string(100'000, 't'));
  // The kept file is empty, so the link is the one entry to go and any bytes reported would have
  // to come from its target.
  dir.write("withlink/.keep", "");
  fs::create_symlink(dir / "target", dir / "withlink/to-target");
  EXPECT_EQ(evict({{"Links", dir / "withlink", {".keep"}}}, nothingInUse).bytes, 0);
  EXPECT_TRUE(fs::exists(target));
}

TEST(LocalCache, FreedSentences) {
  EXPECT_EQ((Freed{3'000'000, {"transfer.log"}}.describe()),
            "Freed 3 MB. transfer.log is still in use, so it was left alone.");
  EXPECT_EQ((Freed{0, {"a"}}.describe()),
            "There was nothing to free. a is still in use, so it was left alone.");
  // One name left is spelled out, but two become a count with a plural verb.
  EXPECT_EQ((Freed{0, {"a", "b"}}.describe()),
            "There was nothing to free. 2 files are still in use, so they were left alone.");
  EXPECT_EQ((Freed{1, {}}.describe()), "Freed 1 byte.");
}

TEST(LocalCache, TheApplicationsPlacesTouchNothingAroundThem) {
  TempDir dir;
  const Folders folders = Folders::under(dir.path());
  const auto log = folders.logs("Trov") / "transfer.log";
  const auto places = applicationPlaces(folders, "example.trov.mac", log);
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(places[0].path, folders.cacheHome / "example.trov.mac");
  EXPECT_EQ(places[1].path, folders.logs("Trov"));

  // These literal paths must match where Folders::under puts cacheHome and the logs. If they drift
  // apart, the checks for removed files pass without proving anything, but those for surviving
  // files fail.
  dir.write("cache/example.trov.mac/blob", "cached");
  dir.write("cache/other-app/blob", "not ours");
  dir.write("state/Trov/queue-notes", "not ours");
  dir.write("state/Trov/Logs/transfer.log", "current");
  dir.write("state/Trov/Logs/transfer.previous.log", "old");
  // The callback claims nothing, so the current log can survive only through the place's own keep
  // list.
  evict(places, nothingInUse);
  EXPECT_FALSE(fs::exists(folders.cacheHome / "example.trov.mac/blob"));
  EXPECT_FALSE(fs::exists(folders.logs("Trov") / "transfer.previous.log"));
  EXPECT_TRUE(fs::exists(folders.cacheHome / "other-app/blob"));
  EXPECT_TRUE(fs::exists(dir / "state/Trov/queue-notes"));
  EXPECT_TRUE(fs::exists(log));

  // An identifier that is no plain folder name never makes a place of the
  // cache folder itself or one above it.
  for (const char* odd : {"", ".", "..", "a/../.."}) {
    // Joined to the cache folder, "" and "." name that folder itself, while ".." and "a/../.."
    // lead to its parent. The cache place is then left out and the log place remains.
    const auto oddPlaces = applicationPlaces(folders, odd, log);
    ASSERT_EQ(oddPlaces.size(), 1u) << odd;
    EXPECT_EQ(oddPlaces[0].name, "Old logs");
  }
}
