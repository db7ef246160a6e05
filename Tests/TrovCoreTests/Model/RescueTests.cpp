/*
 * Exercises moving unsent files into a dated folder under Downloads, using real temporary folders.
 * The tests build a source, call Rescue::keep with a fixed date, then look at both ends: what
 * arrived and what is left behind. An empty result means there was nothing to keep, a Kept carries
 * the folder and the totals, and FileError means the work could not be finished.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "Support/TempDir.hpp"
#include "TrovCore/Model/Rescue.hpp"

namespace fs = std::filesystem;

using namespace trov;
using namespace std::chrono;
using trov::test::TempDir;

namespace {

const Date march3 = sys_days{year{2025} / March / 3} + 12h;  // the 3rd in every time zone

std::vector<std::string> namesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // Directory iteration has no set order, so the names are sorted before they are compared with a
  // fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Makes the day's folder and every numbered one up to " 99"; returns that last one.
fs::path takeEveryName(const fs::path& downloads) {
  const std::string name = Rescue::folderName(march3);
  fs::create_directories(downloads / name);
  // Numbering starts at 2 because the plain name is the first, which makes 99 folders in all.
  for (int n = 2; n <= 99; ++n)
    fs::create_directories(downloads / (name + " " + std::to_string(n)));
  return downloads / (name + " 99");
}

}  // namespace

TEST(Rescue, NamesTheFolderForTheDay) {
  EXPECT_EQ(Rescue::folderName(march3, "Australia/Sydney"), "Trov \u2013 not sent yet 3 Mar 2025");
  // The day is not padded with a zero and September is shortened to four letters.
  EXPECT_EQ(Rescue::folderName(sys_days{year{2025} / September / 9}, "UTC"),
            "Trov \u2013 not sent yet 9 Sept 2025");
  // The size is in bytes: the text has 19 characters, but the dash takes three bytes in UTF-8, so
  // 19 + 2 = 21.
  EXPECT_EQ(Rescue::folderPrefix.size(), 21u);
  EXPECT_EQ(Rescue::folderName(march3), std::string(Rescue::folderPrefix) + " 3 Mar 2025");
}

TEST(Rescue, AnEmptySourceIsRemovedAndNothingIsMade) {
  TempDir dir;
  fs::create_directories(dir / "unsent");
  fs::create_directories(dir / "Downloads");
  EXPECT_FALSE(Rescue::keep(dir / "unsent", dir / "Downloads", march3));
  EXPECT_FALSE(fs::exists(dir / "unsent"));
  EXPECT_TRUE(namesIn(dir / "Downloads").empty());
  // A source that does not exist counts as empty, not as a failure.
  EXPECT_FALSE(Rescue::keep(dir / "never-there", dir / "Downloads", march3));
}

TEST(Rescue, MovesEverythingIntoADatedFolderAndCountsIt) {
  TempDir dir;
  dir.write("unsent/a.txt", "12345");
  dir.write("unsent/.hidden", "12");
  dir.write("unsent/Shoot/day1/clip.mov", "1234567890");
  const auto kept = Rescue::keep(dir / "unsent", dir / "Downloads", march3);  // Downloads made too
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->folder, dir / "Downloads" / Rescue::folderName(march3));
  // Only files are counted, at any depth and hidden ones too: a.txt, .hidden and clip.mov. Their
  // sizes add up to 5 + 2 + 10 = 17 bytes; the folders Shoot and day1 add nothing.
  EXPECT_EQ(kept->files, 3);
  EXPECT_EQ(kept->bytes, 17);
  EXPECT_FALSE(fs::exists(dir / "unsent"));
  EXPECT_EQ(namesIn(kept->folder), (std::vector<std::string>{".hidden", "Shoot", "a.txt"}));
  EXPECT_EQ(kept->sentence(), "3 files that had not been sent yet are in " +
                                  Rescue::folderName(march3) + " in your Downloads.");
  // Only the last part of the folder's path goes into the sentence, so "/d/F" is shown as F.
  EXPECT_EQ((Rescue::Kept{"/d/F", 1, 5}.sentence()),
            "1 file that had not been sent yet are in F in your Downloads.");
}

TEST(Rescue, LaterRescuesOfTheDayAreNumbered) {
  TempDir dir;
  const auto downloads = dir / "Downloads";
  const std::string name = Rescue::folderName(march3);
  for (const char* suffix : {"", " 2", " 3"}) {
    // The source is written again on each pass because keep removes it. The folders of earlier
    // passes stay, which is what pushes the next one to " 2" and then " 3".
    dir.write("unsent/f", "x");
    const auto kept = Rescue::keep(dir / "unsent", downloads, march3);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->folder, downloads / (name + suffix));
  }
  dir.write("unsent/f", "x");
  const Date march4 = march3 + 24h;
  EXPECT_EQ(Rescue::keep(dir / "unsent", downloads, march4)->folder,
            downloads / Rescue::folderName(march4));
}

TEST(Rescue, WithEveryNameTakenNothingIsReplaced) {
  TempDir dir;
  const auto downloads = dir / "Downloads";
  // Once " 99" is taken too, keep reuses that last folder, so its items can clash with what an
  // earlier rescue left there.
  const auto last = takeEveryName(downloads);
  { std::ofstream(last / "report.pdf") << "the first rescue's"; }
  dir.write("unsent/report.pdf", "this rescue's");
  dir.write("unsent/Photos/a.jpg", "photo");
  // An empty folder of the same name is not replaced either.
  fs::create_directories(last / "Photos");

  const auto kept = Rescue::keep(dir / "unsent", downloads, march3);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->folder, last);
  EXPECT_EQ(readFile(last / "report.pdf"), "the first rescue's");
  // The number goes before the extension. A clashing folder is renamed as a whole, so a.jpg keeps
  // its own name inside "Photos 2".
  EXPECT_EQ(readFile(last / "report 2.pdf"), "this rescue's");
  EXPECT_EQ(readFile(last / "Photos 2/a.jpg"), "photo");
  EXPECT_TRUE(fs::is_directory(last / "Photos"));
  EXPECT_FALSE(fs::exists(dir / "unsent"));
}

TEST(Rescue, StopsWithTheFileLeftWhereItWasWhenNoNameIsFree) {
  TempDir dir;
  const auto downloads = dir / "Downloads";
  const auto last = takeEveryName(downloads);
  { std::ofstream(last / "a") << "old a"; }
  // Inside the last folder "a" and "a 2" to "a 99" are now taken as well, so the file being moved
  // has no name left to fall back on.
  for (int n = 2; n <= 99; ++n) std::ofstream(last / ("a " + std::to_string(n))) << "old";
  dir.write("unsent/a", "new a");
  EXPECT_THROW(Rescue::keep(dir / "unsent", downloads, march3), FileError);
  EXPECT_EQ(readFile(dir / "unsent/a"), "new a");
  EXPECT_EQ(readFile(last / "a"), "old a");
}

TEST(Rescue, AListingThatFailsRemovesNothing) {
  TempDir dir;
  // The source is a file, so it cannot be listed. If that failure were read as an empty folder,
  // the source would be removed and its content lost.
  const auto notAFolder = dir.write("unsent", "precious");
  EXPECT_THROW(Rescue::keep(notAFolder, dir / "Downloads", march3), FileError);
  EXPECT_EQ(readFile(notAFolder), "precious");
  // The listing comes before any folder is made, so a failure there leaves no trace in Downloads.
  EXPECT_FALSE(fs::exists(dir / "Downloads"));
}

TEST(Rescue, ThrowsWhenTheFolderCannotBeMadeAndLeavesTheSourceAlone) {
  TempDir dir;
  dir.write("unsent/a", "x");
  // A plain file in the place of Downloads stops any folder from being made below it, whatever
  // rights the test runs with.
  const auto downloadsIsAFile = dir.write("Downloads", "");
  EXPECT_THROW(Rescue::keep(dir / "unsent", downloadsIsAFile, march3), FileError);
  EXPECT_EQ(readFile(dir / "unsent/a"), "x");
}

TEST(Rescue, CopiesAcrossFileSystems) {
  struct stat shm {
  }, tmp{};
  TempDir dir;
  // A rename cannot cross file systems, so this case needs two. The device numbers are compared
  // only after both stat calls succeed, as they hold nothing useful before that.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir.path().c_str(), &tmp) != 0 ||
      shm.st_dev == tmp.st_dev || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system to copy across";
  }
  char pattern[] = "/dev/shm/trov-rescue-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const fs::path source = fs::path(pattern) / "unsent";
  fs::create_directories(source / "Folder");
  { std::ofstream(source / "Folder/b.txt") << "bbb"; }
  { std::ofstream(source / "a.txt") << "aa"; }
  const auto kept = Rescue::keep(source, dir / "Downloads", march3);
  // The source's parent is removed before the first assertion on the result, since a failing
  // ASSERT returns at once and would leave it in /dev/shm. The checks below read only the kept
  // folder.
  fs::remove_all(pattern);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->files, 2);
  EXPECT_EQ(kept->bytes, 5);
  EXPECT_EQ(readFile(kept->folder / "Folder/b.txt"), "bbb");
  EXPECT_EQ(namesIn(kept->folder),
            (std::vector<std::string>{"Folder", "a.txt"}));  // no temporary left
}
