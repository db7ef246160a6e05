#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include "Platform/Files.hpp"
#include "Platform/SpareFiles.hpp"
#include "Support/TempDir.hpp"

namespace fs = std::filesystem;

using namespace trov;
using trov::test::modeOf;
using trov::test::TempDir;

namespace {

ino_t inodeOf(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::size_t count(const fs::path& folder) {
  std::error_code error;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder, error)) ++n;
  return n;
}

}  // namespace

// Once warm, files are replaced and removed by trading places with spares:
// the same files serve again and again, none is made and none freed, and
// every file holds exactly its latest bytes (longer or shorter than the
// spare's old ones) with mode 0600.
TEST(SpareFiles, ReplacesAndRemovesWithTheSameFilesOnceWarm) {
  TempDir dir;
  const fs::path spares = dir / "spares";
  SpareFiles files(spares, 3, std::chrono::milliseconds(0));
  const fs::path a = dir / "a.json", b = dir / "b.json", c = dir / "c.json", d = dir / "d.json";

  files.replace(a, "first, a long note\n");  // a spare made, and taken by the new file
  EXPECT_EQ(readFile(a), "first, a long note\n");
  EXPECT_EQ(count(spares), 0u);
  files.replace(b, "b");
  files.replace(a, "short\n");  // the old file is now the spare
  EXPECT_EQ(readFile(a), "short\n");
  EXPECT_EQ(count(spares), 1u);
  files.remove(a);
  files.remove(b);
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(count(spares), 3u);

  std::set<ino_t> warm;
  for (const auto& entry : fs::directory_iterator(spares)) warm.insert(inodeOf(entry.path()));
  for (int round = 0; round < 5; ++round) {
    const std::string text = std::string(round % 2 ? 3 : 300, 'x') + std::to_string(round);
    files.replace(a, text);
    files.replace(b, "b" + text);
    files.replace(a, text + "!");
    EXPECT_EQ(readFile(a), text + "!");
    EXPECT_EQ(readFile(b), "b" + text);
    EXPECT_EQ(modeOf(a) & 0777, 0600u);
    EXPECT_TRUE(warm.count(inodeOf(a)) && warm.count(inodeOf(b))) << "a file was made";
    files.remove(a);
    files.remove(b);
    files.remove(b);  // gone already: nothing happens
    EXPECT_EQ(count(spares), 3u) << "a file was freed or made";
  }
  // Past `keep`, a removed file is freed.
  for (const auto& file : {a, b, c, d}) files.replace(file, "x");
  for (const auto& file : {a, b, c, d}) files.remove(file);
  EXPECT_EQ(count(spares), 3u);
  EXPECT_FALSE(fs::exists(d));

  // A later process takes up the spares left (no more than it keeps).
  SpareFiles later(spares, 1, std::chrono::milliseconds(0));
  EXPECT_EQ(count(spares), 1u);
  later.replace(a, "again");
  EXPECT_EQ(readFile(a), "again");
  EXPECT_EQ(count(spares), 0u);

  // With the folder of spares gone, files are still replaced and removed.
  later.remove(a);
  fs::remove_all(spares);
  later.replace(a, "without");
  EXPECT_EQ(readFile(a), "without");
  later.remove(a);
  EXPECT_FALSE(fs::exists(a));
}

// A reader sees the old bytes or the new ones, never a mix, as the file is
// replaced with bytes of other lengths.
TEST(SpareFiles, AReaderNeverSeesAMix) {
  TempDir dir;
  SpareFiles files(dir / "spares");
  const fs::path note = dir / "note.json";
  const std::string texts[] = {std::string(900, 'a'), "b", std::string(4000, 'c')};
  files.replace(note, texts[0]);
  std::atomic<bool> done = false;
  std::atomic<int> mixed = 0, missing = 0, seen = 0;
  std::thread reader([&] {
    while (!done) {
      const auto text = readFile(note);
      if (!text) {
        ++missing;
        continue;
      }
      ++seen;
      if (*text != texts[0] && *text != texts[1] && *text != texts[2]) ++mixed;
    }
  });
  for (int i = 0; i < 3000; ++i) files.replace(note, texts[i % 3]);
  done = true;
  reader.join();
  EXPECT_GT(seen, 0);
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(missing, 0);  // the file is there throughout a trade
}

// Without a folder for spares, files are replaced through temporary files
// and removed.
TEST(SpareFiles, WithoutAFolderReplacesAndRemovesPlainly) {
  TempDir dir;
  SpareFiles files;
  const fs::path note = dir / "note.json";
  files.replace(note, "one");
  files.replace(note, "two");
  EXPECT_EQ(readFile(note), "two");
  EXPECT_EQ(modeOf(note) & 0777, 0600u);
  files.remove(note);
  EXPECT_EQ(count(dir.path()), 0u);
}
