// The order of a node's changes for the trov where the kernel and the
// service meet at awkward moments, driven step by step without a mount.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "NodeTable.hpp"
#include "Support/Eventually.hpp"
#include "Support/TempDir.hpp"
#include "TrovProvider/TrovUploader.hpp"

namespace trov {
namespace {

using Kind = NodeTable::Change::Kind;

FileProviderItemPtr trovItem(const std::string& id, const std::string& name,
                             const std::string& parent, bool folder = false) {
  auto item = std::make_shared<BasicFileProviderItem>();
  item->identifier = FileProviderItemIdentifier(id);
  item->parent = FileProviderItemIdentifier(parent);
  item->name = name;
  item->size = 0;
  if (folder) item->type = ContentType::folder();
  return item;
}

class NodeTableTest : public ::testing::Test {
 protected:
  explicit NodeTableTest(NewFileHold hold = {}) : table(dir.path(), nullptr, hold) {
    // A listed folder "Jobs" (id 7) under the root.
    const std::string root = FileProviderItemIdentifier::rootContainer().rawValue();
    jobs = table.adoptNewFolder(trovItem("7", "Jobs", root, true), NodeTable::root, "Jobs");
  }

  // A new file written and closed: its ino.
  NodeTable::Ino written(const std::string& entry, const std::string& bytes) {
    NodeTable::Ino ino = 0;
    EXPECT_EQ(table.newFile(jobs, entry, false, ino), 0);
    const auto start = table.startWriting(ino, true);
    EXPECT_EQ(start.error, 0);
    const auto made = dir / ("staged-" + entry);
    std::ofstream(made) << bytes;
    EXPECT_TRUE(table.opened(ino, made, true));
    EXPECT_TRUE(table.closeWriter(ino));
    return ino;
  }
  // The next change, whatever its hold.
  std::optional<NodeTable::Change> next() {
    table.retryNow();
    auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (int i = 0; i < 100000; ++i) {
      if (auto change = table.nextChange(soonest)) return change;
      if (soonest > std::chrono::steady_clock::now() + std::chrono::minutes(1)) return std::nullopt;
      table.waitForWork(soonest, [] { return false; });
      soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
    }
    return std::nullopt;
  }

  test::TempDir dir;
  NodeTable table;
  NodeTable::Ino jobs = 0;
};

// An item whose trov name no folder can hold is shown escaped; writing that
// entry again (a move, a save over it) keeps its name, and only a new
// entry renames it, to the entry as written.
TEST_F(NodeTableTest, AnEscapedNameWrittenAgainKeepsTheTrovsName) {
  table.applyListing(jobs, {{"9", trovItem("9", "a/b", "7")}, {"10", trovItem("10", "x/y", "7")}},
                     {{"a%2Fb", "9"}, {"x%2Fy", "10"}});
  const auto into = table.adoptNewFolder(trovItem("8", "Other", "7", true), jobs, "Other");

  const auto moved = table.startRename(jobs, "a%2Fb", into, "a%2Fb", false);
  ASSERT_TRUE(moved.sync);
  EXPECT_EQ(moved.newName, "a/b");
  table.renamed(moved, trovItem("9", "a/b", "8"), false, false);
  const auto renamed = table.startRename(into, "a%2Fb", into, "a%2Fc", false);
  ASSERT_TRUE(renamed.sync);
  EXPECT_EQ(renamed.newName, "a%2Fc");
  table.renamed(renamed, trovItem("9", "a%2Fc", "8"), false, false);

  written("x.tmp", "new bytes");
  EXPECT_EQ(table.startRename(jobs, "x.tmp", jobs, "x%2Fy", false).error, 0);
  const auto saved = next();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->kind, Kind::upload);
  EXPECT_EQ(saved->id, "10");
  EXPECT_EQ(saved->name, "x/y");
}

// Every new file's upload begins at its close and is held for an hour.
class NodeTableSendingAtOnce : public NodeTableTest {
 protected:
  NodeTableSendingAtOnce() : NodeTableTest({std::chrono::hours(1), 0}) {}
};

TEST_F(NodeTableTest, AFileRemovedWhileItsFirstUploadRunsIsBinnedWhenItLands) {
  const auto ino = written("tmp1", "bytes");
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->kind, Kind::upload);
  EXPECT_TRUE(upload->id.empty());
  EXPECT_FALSE(upload->hold);  // a small file waited its moment out first
  const auto removal = table.startRemove(jobs, "tmp1", false);
  EXPECT_EQ(removal.error, 0);
  EXPECT_FALSE(removal.sync);
  EXPECT_FALSE(table.child(jobs, "tmp1"));

  table.finish(*upload, trovItem("41", "tmp1", "7"), false);
  const auto bin = next();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, Kind::bin);
  EXPECT_EQ(bin->id, "41");
  table.finish(*bin, nullptr, true);
  EXPECT_FALSE(next());
  EXPECT_FALSE(table.inoOf("41"));
  (void)ino;
}

TEST_F(NodeTableTest, RenamesDuringAnUploadFollowItOnceUnderTheLastName) {
  written("a.part", "bytes");
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->name, "a.part");
  // Two renames while it runs: the table moves at once, the trov after.
  EXPECT_FALSE(table.startRename(jobs, "a.part", jobs, "b", false).sync);
  EXPECT_FALSE(table.startRename(jobs, "b", jobs, "c", false).sync);
  EXPECT_TRUE(table.child(jobs, "c"));
  table.finish(*upload, trovItem("42", "a.part", "7"), false);
  const auto rename = next();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->name, "c");
  table.finish(*rename, trovItem("42", "c", "7"), false);
  EXPECT_FALSE(next());
}

TEST_F(NodeTableTest, ANewCloseDuringAnUploadSendsTheNewerBytesNext) {
  const auto ino = written("big.bin", "first");
  const auto first = next();
  ASSERT_TRUE(first);
  // A writer opens while the first bytes are sent: it starts from a copy.
  const auto start = table.startWriting(ino, false);
  ASSERT_TRUE(start.copyFrom);
  EXPECT_EQ(*start.copyFrom, first->contents);
  const auto copy = dir / "copy";
  std::filesystem::copy_file(*start.copyFrom, copy);
  ASSERT_TRUE(table.opened(ino, copy, false));
  table.markDirty(ino);
  EXPECT_TRUE(table.closeWriter(ino));
  EXPECT_TRUE(std::filesystem::exists(first->contents));  // still being read

  table.finish(*first, trovItem("43", "big.bin", "7"), false);
  EXPECT_FALSE(std::filesystem::exists(first->contents));
  const auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::upload);
  EXPECT_EQ(second->id, "43");
  EXPECT_EQ(second->contents, copy);
  table.finish(*second, trovItem("43", "big.bin", "7"), false);
  EXPECT_FALSE(next());
  EXPECT_FALSE(std::filesystem::exists(copy));
}

TEST_F(NodeTableTest, AFailedUploadWaitsAndGoesAgainAtOnceWhenAsked) {
  written("later.txt", "later");
  const auto upload = next();
  ASSERT_TRUE(upload);
  table.finish(*upload, nullptr, false);
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));  // waiting out its pause
  EXPECT_LT(soonest, std::chrono::steady_clock::now() + std::chrono::hours(1));
  table.retryNow();
  EXPECT_TRUE(table.nextChange(soonest));
}

// A change within the moment lets the running upload go; it ends as no
// failure, and what the node then holds goes at once.
TEST_F(NodeTableSendingAtOnce, AChangeWithinTheMomentLetsTheUploadGo) {
  const auto now = [this] {
    auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(2);
    return table.nextChange(soonest);
  };
  const auto ino = written("a.part", "bytes");
  auto upload = now();
  ASSERT_TRUE(upload);
  ASSERT_TRUE(upload->hold);
  EXPECT_EQ(upload->name, "a.part");

  // Renamed: sent again under the new name, still held.
  EXPECT_FALSE(table.startRename(jobs, "a.part", jobs, "a", false).sync);
  EXPECT_TRUE(upload->hold->lettingGo());
  table.finish(*upload, nullptr, false);
  upload = now();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->name, "a");
  ASSERT_TRUE(upload->hold);

  // New bytes: the newer file goes.
  const auto made = dir / "again";
  std::ofstream(made) << "newer";
  ASSERT_TRUE(table.opened(ino, made, true));
  EXPECT_TRUE(table.closeWriter(ino));
  EXPECT_TRUE(upload->hold->lettingGo());
  table.finish(*upload, nullptr, false);
  upload = now();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->contents, made);

  // Removed: nothing goes, nothing is left staged.
  EXPECT_FALSE(table.startRemove(jobs, "a", false).sync);
  EXPECT_TRUE(upload->hold->lettingGo());
  table.finish(*upload, nullptr, false);
  EXPECT_FALSE(now());
  EXPECT_FALSE(std::filesystem::exists(made));
}

// A rename that must wait for the running upload (a new file saved over a
// file of the trov, the folder above renamed) lets it go and goes on once
// it has ended.
TEST_F(NodeTableSendingAtOnce, ARenameWaitingForAHeldUploadLetsItGo) {
  table.applyListing(jobs, {{"44", trovItem("44", "notes.txt", "7")}}, {{"notes.txt", "44"}});
  const auto unpacking =
      table.adoptNewFolder(trovItem("8", ".unpacking", "7", true), jobs, ".unpacking");
  // Takes the held upload, renames, and lets the upload end once let go.
  const auto renameDuring = [&](const std::function<NodeTable::Renaming()>& rename) {
    auto soonest = std::chrono::steady_clock::now();
    const auto upload = table.nextChange(soonest);
    EXPECT_TRUE(upload && upload->hold);
    if (!upload || !upload->hold) return NodeTable::Renaming{};
    auto renaming = std::async(std::launch::async, rename);
    EXPECT_TRUE(test::eventually([&] { return upload->hold->lettingGo(); }));
    table.finish(*upload, nullptr, false);
    return renaming.get();
  };

  written("notes.txt.lock", "new notes");
  const auto saved = renameDuring(
      [&] { return table.startRename(jobs, "notes.txt.lock", jobs, "notes.txt", false); });
  EXPECT_EQ(saved.error, 0);
  EXPECT_FALSE(saved.sync);
  EXPECT_EQ(table.idOf(*table.child(jobs, "notes.txt")), "44");  // its next bytes
  auto soonest = std::chrono::steady_clock::now();
  auto next = table.nextChange(soonest);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "44");
  EXPECT_FALSE(next->hold);
  table.finish(*next, trovItem("44", "notes.txt", "7"), false);

  NodeTable::Ino inside = 0;
  ASSERT_EQ(table.newFile(unpacking, "file.txt", false, inside), 0);
  const auto made = dir / "inside";
  std::ofstream(made) << "inside";
  ASSERT_TRUE(table.opened(inside, made, true));
  ASSERT_TRUE(table.closeWriter(inside));
  const auto moved =
      renameDuring([&] { return table.startRename(jobs, ".unpacking", jobs, "Shoot", false); });
  EXPECT_EQ(moved.error, 0);
  ASSERT_TRUE(moved.sync);  // the trov renames the folder, and only then...
  EXPECT_FALSE(table.nextChange(soonest));
  table.renamed(moved, trovItem("8", "Shoot", "7"), false, false);
  next = table.nextChange(soonest);  // ...is the file sent, into it
  ASSERT_TRUE(next);
  EXPECT_EQ(next->parentId, "8");
  EXPECT_EQ(next->contents, made);
}

}  // namespace
}  // namespace trov
