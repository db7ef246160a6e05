/*
 * Builds a small card-like tree on disk and checks which files a walk lists, in what order, under
 * which relative paths and with what sizes and times. Rules differ by how a thing is reached:
 * names skipped inside a folder are taken when handed over directly, and an unreadable folder is
 * passed over inside a tree but is an error as the starting point. The last test swaps in a
 * made-up mount table to check volume names.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Platform/Files.hpp"
#include "Support/NoFileOverride.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Transfer/FolderWalker.hpp"

using namespace trov;
namespace fs = std::filesystem;

namespace {

// Keeps the order of the walk, so comparisons also check sorting.
std::vector<std::string> pathsOf(const FolderWalker::Result& r) {
  std::vector<std::string> out;
  for (const auto& f : r.files) out.push_back(f.relativePath);
  return out;
}

// One card-like tree holding every kind of thing the walker must sort out.
struct CardTree {
  // Must stay declared before `card`, which is initialised from it.
  test::TempDir dir;
  fs::path card = dir / "Card";
  CardTree() {
    // The length of each text is the file's size, which the total checked later adds up.
    dir.write("Card/IMG 10.jpg", "1010");
    dir.write("Card/img 2.jpg", "22");
    dir.write("Card/IMG 1.jpg", "1");
    dir.write("Card/empty.txt", "");
    dir.write("Card/App.app/Contents/Info.plist", "<plist/>");
    dir.write("Card/sub/b.jpg", "bbb");
    // Litter of disks and cards, and hidden things.
    dir.write("Card/.DS_Store", "x");
    dir.write("Card/Thumbs.db", "x");
    dir.write("Card/desktop.ini", "x");
    dir.write("Card/._IMG 1.jpg", "x");
    // A leading dot alone is not an ignored name, as ".D" shows in the names test, so this file
    // and the folder below check the skipping of hidden things by itself.
    dir.write("Card/.secret", "x");
    dir.write("Card/.hidden/inside.jpg", "x");
    dir.write("Card/sub/Thumbs.db/inside.jpg", "x");  // an ignored name on a folder
    dir.write("Card/.Spotlight-V100/store.db", "x");
    // Links are neither listed nor followed.
    fs::create_symlink(card / "IMG 1.jpg", card / "link.jpg");
    // If followed, this would list b.jpg a second time under another path.
    fs::create_directory_symlink(card / "sub", card / "linked folder");
    // Neither a folder nor a regular file.
    ::mkfifo((card / "pipe").c_str(), 0600);
    // A folder nobody may read.
    dir.write("Card/locked/secret.jpg", "x");
    ::chmod((card / "locked").c_str(), 0);
  }
};

}  // namespace

TEST(FolderWalker, FolderKeepsWhatIsSentInFinderOrder) {
  CardTree tree;
  FolderWalker::Result result;
  // A privileged process can read a folder of mode 0, and would then list secret.jpg too.
  test::runWithoutFileOverride([&] { result = FolderWalker::walk(tree.card); });

  EXPECT_TRUE(result.isFolder);
  // Case is ignored and digit runs compare as numbers, so "img 2.jpg" falls between "IMG 1.jpg"
  // and "IMG 10.jpg". The app bundle is entered like any folder, and paths start with the name of
  // the folder walked.
  EXPECT_EQ(pathsOf(result),
            (std::vector<std::string>{"Card/App.app/Contents/Info.plist", "Card/empty.txt",
                                      "Card/IMG 1.jpg", "Card/img 2.jpg", "Card/IMG 10.jpg",
                                      "Card/sub/b.jpg"}));
  EXPECT_EQ(result.totalBytes(), 8 + 0 + 1 + 2 + 4 + 3);
  EXPECT_EQ(result.files[1].size, 0);
  struct stat st {};
  ASSERT_EQ(::stat((tree.card / "IMG 10.jpg").c_str(), &st), 0);
  // Index 4 is "IMG 10.jpg" in the order above; its time is in seconds, with the nanoseconds as a
  // fraction.
  EXPECT_DOUBLE_EQ(result.files[4].mtime, st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
  EXPECT_FALSE(result.volumeName);
}

TEST(FolderWalker, FolderNameWithTrailingSlashOrDotsNamesTheFiles) {
  CardTree tree;
  // Taken literally, the last part of these paths would be empty or "..", and the files would lose
  // their "Card" prefix.
  const auto a = FolderWalker::walk(tree.dir / "Card/");
  const auto b = FolderWalker::walk(tree.dir / "Card/sub/..");
  EXPECT_EQ(pathsOf(a), pathsOf(b));
  EXPECT_EQ(a.files.front().relativePath, "Card/App.app/Contents/Info.plist");
}

TEST(FolderWalker, WhatIsHandedOverDirectlyIsTaken) {
  CardTree tree;
  // A hidden, ignored name handed over directly is still sent.
  const auto ds = FolderWalker::walk(tree.card / ".DS_Store");
  EXPECT_FALSE(ds.isFolder);
  // The time is copied from the result itself, so this checks just the name and size. A single
  // file's relative path is its bare name.
  EXPECT_EQ(ds.files, (std::vector<FolderWalker::Found>{{".DS_Store", 1, ds.files.at(0).mtime}}));

  const auto empty = FolderWalker::walk(tree.card / "empty.txt");
  ASSERT_EQ(empty.files.size(), 1u);
  EXPECT_EQ(empty.files[0].size, 0);
  EXPECT_EQ(empty.totalBytes(), 0);
}

TEST(FolderWalker, EmptyOrAllIgnoredFolderHasNothingToSend) {
  test::TempDir dir;
  dir.write("Only litter/.DS_Store", "x");
  dir.write("Only litter/._a", "x");
  fs::create_directory(dir / "Empty");
  for (const char* name : {"Only litter", "Empty"}) {
    // Nothing to send is not an error: the result is still a folder, with no files.
    const auto r = FolderWalker::walk(dir / name);
    EXPECT_TRUE(r.isFolder) << name;
    EXPECT_TRUE(r.files.empty()) << name;
    EXPECT_EQ(r.totalBytes(), 0) << name;
  }
}

TEST(FolderWalker, RefusesWhatCannotBeSent) {
  CardTree tree;
  const std::string pipe = (tree.card / "pipe").string();
  try {
    FolderWalker::walk(pipe);
    FAIL() << "walked a pipe";
  } catch (const FolderWalker::WalkError& e) {
    EXPECT_EQ(e.kind(), FolderWalker::WalkError::Kind::notAFile);
    EXPECT_EQ(std::string(e.what()), pipe + " is not a file or folder that can be sent.");
  }
  // A link handed over is neither a folder nor a regular file.
  EXPECT_THROW(FolderWalker::walk(tree.card / "link.jpg"), FolderWalker::WalkError);
  // Something that is not there fails with the file system's error.
  EXPECT_THROW(FolderWalker::walk(tree.card / "gone.jpg"), FileError);

  // The same folder was left out quietly when met inside the card; as the starting point it must
  // raise an error that names it.
  test::runWithoutFileOverride([&] {
    try {
      FolderWalker::walk(tree.card / "locked");
      ADD_FAILURE() << "walked a locked folder";
    } catch (const FolderWalker::WalkError& e) {
      EXPECT_EQ(e.kind(), FolderWalker::WalkError::Kind::cannotRead);
      EXPECT_EQ(std::string(e.what()), (tree.card / "locked").string() + " could not be read.");
    }
  });
}

TEST(FolderWalker, IgnoredNames) {
  // Matching respects case, so "thumbs.db" is not ignored, and "._" counts only at the start of a
  // name, where it is enough by itself.
  for (const char* name : {".DS_Store", "Thumbs.db", "desktop.ini", ".Spotlight-V100", ".Trashes",
                           ".fseventsd", ".TemporaryItems", "._IMG_0001.JPG", "._"})
    EXPECT_TRUE(FolderWalker::isIgnored(name)) << name;
  for (const char* name : {"thumbs.db", "Desktop.ini", "_DS_Store", ".D", "a._b", "IMG.jpg"})
    EXPECT_FALSE(FolderWalker::isIgnored(name)) << name;
}

TEST(FolderWalker, NamesTheRemovableVolumeItLiesOn) {
  test::TempDir root;
  const fs::path media = root / "media";
  root.write("media/CARD_A/DCIM/a.jpg", "a");
  root.write("home/DCIM/a.jpg", "a");
  // Two mounts in the kernel's mountinfo layout: the root disk at "/", and a card mounted at
  // CARD_A.
  root.write("mountinfo",
             "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
             "90 27 8:17 / " +
                 (media / "CARD_A").string() + " rw,nosuid - vfat /dev/sdb1 rw\n");
  // Only mounts under `media` are to count as removable. The first folder lies below the card's
  // mount point and gets its name; the one under home falls to the root disk and gets none.
  const Volumes volumes(root / "mountinfo", root / "by-uuid", {media});
  EXPECT_EQ(FolderWalker::walk(media / "CARD_A/DCIM", volumes).volumeName, "CARD_A");
  EXPECT_EQ(FolderWalker::walk(root / "home/DCIM", volumes).volumeName, std::nullopt);
}
