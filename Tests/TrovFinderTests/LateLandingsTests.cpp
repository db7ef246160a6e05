// An upload whose answer was lost lands after a program moved its folder
// away: the trov makes the folders of the path it began with again. The
// node table tells that item and those folders from everything else.
#include <gtest/gtest.h>

#include <fstream>

#include "NodeTable.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Support/TempDir.hpp"
#include "TableFolders.hpp"
#include "TrovProvider/TrovProviderItem.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using Kind = NodeTable::Change::Kind;

const std::string kTop = FileProviderItemIdentifier::rootContainer().rawValue();
const std::string kBytes(64, 'a');  // the digest of the upload that lands late

// An item as the service sends it (the top of the trov is 1).
FileProviderItemPtr fromTrov(std::int64_t id, const std::string& path, std::int64_t parent,
                             const std::string& sha256 = "") {
  TrovItem item;
  item.id = id;
  item.path = path;
  item.name = path.substr(path.rfind('/') + 1);
  item.parent = parent;
  item.isDir = sha256.empty();
  item.sha256 = sha256;
  item.kind = item.isDir ? "folder" : "other";
  return std::make_shared<TrovProviderItem>(item, ItemIdentity(1), 5, false);
}

// The domain's top holds Jobs/node_modules/.staging, as the trov's
// listings show; what the table keeps of late uploads is kept in `dir`.
struct Tree {
  explicit Tree(const fs::path& dir) : table(dir / "unsent", nullptr) {
    fs::create_directories(dir / "unsent");
    table.keepLandingsIn(dir);
    jobs = test::listedFolder(table, NodeTable::root, fromTrov(7, "Jobs", 1));
    modules = test::listedFolder(table, jobs, fromTrov(30, "Jobs/node_modules", 7));
    staging = test::listedFolder(table, modules, fromTrov(31, "Jobs/node_modules/.staging", 30));
  }
  bool removed(const std::string& id, bool ifEmpty) {
    const auto ino = table.inoOf(id);
    return ino && table.locked(*ino, [&](const NodeTable::Node* node) {
      return node && node->removed && node->ifEmpty == ifEmpty;
    });
  }
  NodeTable table;
  NodeTable::Ino jobs = 0, modules = 0, staging = 0;
};

class LateLanding : public ::testing::Test {
 protected:
  LateLanding() {
    // The package manager makes pkg-h/lib, and writes m1.js in it; its
    // first upload began and ended unanswered.
    NodeTable& table = before.table;
    pkg = test::madeFolder(table, before.staging,
                           fromTrov(32, "Jobs/node_modules/.staging/pkg-h", 31));
    lib = test::madeFolder(table, pkg, fromTrov(33, "Jobs/node_modules/.staging/pkg-h/lib", 32));
    EXPECT_EQ(table.newFile(lib, "m1.js", false, file), 0);
    EXPECT_EQ(table.startWriting(file, true).error, 0);
    staged = dir / "unsent" / "staged";
    std::ofstream(staged) << "m1";
    EXPECT_TRUE(table.opened(file, staged, true));
    EXPECT_TRUE(table.closeWriter(file));
    auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (int i = 0; i < 100 && !upload; ++i) {
      upload = table.nextChange(soonest);
      if (!upload) table.waitForWork(soonest, [] { return false; });
    }
    EXPECT_TRUE(upload && upload->kind == Kind::upload && upload->parentId == "33");
    upload->sha256 = kBytes;
    table.firstSend(*upload, kBytes);
  }
  void endUnanswered() { before.table.finish(*upload, nullptr, false, true); }

  test::TempDir dir;
  Tree before{dir.path()};
  NodeTable::Ino pkg = 0, lib = 0, file = 0;
  fs::path staged;
  std::optional<NodeTable::Change> upload;
};

// Its node, still without an item, takes it and moves it where the file
// is; the folders the trov made again go once empty; what stood there when
// it began stays, and the same bytes landed elsewhere are someone else's.
TEST_F(LateLanding, ItGoesWhereItsFileIsWhenTheFileHasNoItemYet) {
  const auto note = DomainRegistry::readNote(staged);
  ASSERT_TRUE(note);
  ASSERT_EQ(note->begun.size(), 1u);
  EXPECT_EQ(note->begun[0].path, "Jobs/node_modules/.staging/pkg-h/lib/m1.js");
  EXPECT_EQ(note->begun[0].folders, (std::vector<std::string>{"33", "32", "31", "30", "7", kTop}));
  endUnanswered();
  EXPECT_TRUE(fs::exists(dir.path() / "late-landings.json"));

  NodeTable& table = before.table;
  EXPECT_EQ(table.startRename(before.staging, "pkg-h", before.modules, "pkg", false).error, 0);
  NodeTable::FeedResult feed;
  table.applyUpdated(fromTrov(90, "Jobs/elsewhere/m1.js", 89, kBytes), feed);
  EXPECT_EQ(table.idOf(file), "");
  table.applyUpdated(fromTrov(40, "Jobs/node_modules/.staging/pkg-h", 31), feed);
  table.applyUpdated(fromTrov(41, "Jobs/node_modules/.staging/pkg-h/lib", 40), feed);
  table.applyUpdated(fromTrov(42, "Jobs/node_modules/.staging/pkg-h/lib/m1.js", 41, kBytes), feed);

  EXPECT_EQ(table.idOf(file), "42");
  EXPECT_TRUE(table.locked(file, [](const NodeTable::Node* node) {
    return node->trovAt == NodeTable::Place{"41", "m1.js"} && node->moves != node->movesDone &&
           node->sent.empty();
  }));
  EXPECT_TRUE(before.removed("41", true));
  EXPECT_TRUE(before.removed("40", true));
  EXPECT_FALSE(before.removed("31", false));
  EXPECT_FALSE(table.inoOf("90"));
  EXPECT_FALSE(fs::exists(dir.path() / "late-landings.json"));
  // What a folder made again may hold when it goes: what the table bins.
  EXPECT_TRUE(table.holdsOnlyWhatGoes({fromTrov(41, "Jobs/node_modules/.staging/pkg-h/lib", 40)}));
  EXPECT_FALSE(table.holdsOnlyWhatGoes(
      {fromTrov(42, "Jobs/node_modules/.staging/pkg-h/lib/m1.js", 41, kBytes)}));
}

// Its file moved on before it landed: a listing of the folder it landed in
// leaves it out (the file is shown where it is), and the feed then gives
// it to its file. What else lies there is shown.
TEST_F(LateLanding, AListingNeverShowsItWhereItLanded) {
  endUnanswered();
  NodeTable& table = before.table;
  EXPECT_EQ(table.startRename(lib, "m1.js", pkg, "m1.js", false).error, 0);
  const std::string at = "Jobs/node_modules/.staging/pkg-h/lib/";
  const auto late = fromTrov(42, at + "m1.js", 33, kBytes);
  test::listFolder(table, lib,
                   {late, fromTrov(43, at + "m1 (2).js", 33, kBytes),
                    fromTrov(44, at + "other.js", 33, std::string(64, 'b'))});
  EXPECT_FALSE(table.child(lib, "m1.js"));
  EXPECT_FALSE(table.child(lib, "m1 (2).js"));  // it too may be the upload, numbered
  EXPECT_TRUE(table.child(lib, "other.js"));
  EXPECT_EQ(table.child(pkg, "m1.js"), file);

  NodeTable::FeedResult feed;
  table.applyUpdated(late, feed);
  EXPECT_EQ(table.idOf(file), "42");
  EXPECT_EQ(table.child(pkg, "m1.js"), file);
  // Taken, it no longer keeps another item out.
  test::listFolder(table, lib, {fromTrov(43, at + "m1 (2).js", 33, kBytes)});
  EXPECT_TRUE(table.child(lib, "m1 (2).js"));
}

// The name was taken when it landed, so the trov numbered it: still its
// own, and it takes the name it was sent with. The same bytes under
// another name beside it, or numbered elsewhere, are someone else's.
TEST_F(LateLanding, ANumberedLandingIsItsOwnAndTakesItsName) {
  endUnanswered();
  NodeTable& table = before.table;
  NodeTable::FeedResult feed;
  const std::string lib = "Jobs/node_modules/.staging/pkg-h/lib/";
  table.applyUpdated(fromTrov(90, "Jobs/m1 (2).js", 7, kBytes), feed);
  table.applyUpdated(fromTrov(91, lib + "m2.js", 33, kBytes), feed);
  table.applyUpdated(fromTrov(92, lib + "m1 (9).js", 33, kBytes), feed);
  EXPECT_EQ(table.idOf(file), "");
  table.applyUpdated(fromTrov(93, lib + "m1 (2).js", 33, kBytes), feed);
  EXPECT_EQ(table.idOf(file), "93");
  EXPECT_TRUE(table.locked(file, [](const NodeTable::Node* node) {
    return node->trovAt == NodeTable::Place{"33", "m1 (2).js"} && node->moves != node->movesDone;
  }));
  EXPECT_FALSE(fs::exists(dir.path() / "late-landings.json"));
}

// The host is killed and a new one starts: the late item is binned (the
// file was sent again), and so is a folder made again for it, unless more
// has come into it; a folder a program made at its path stays.
TEST_F(LateLanding, AfterARestartItIsBinnedWithTheFoldersMadeForItOnlyOnceEmpty) {
  endUnanswered();
  Tree after(dir.path());
  NodeTable& table = after.table;
  const auto making = table.startFolder(after.staging, "pkg-h");
  ASSERT_EQ(making.error, 0);
  const auto made = table.madeFolder(making, fromTrov(50, "Jobs/node_modules/.staging/pkg-h", 31),
                                     after.staging, "pkg-h");
  ASSERT_TRUE(made);
  NodeTable::FeedResult feed;
  table.applyUpdated(fromTrov(51, "Jobs/node_modules/.staging/pkg-h/lib", 50), feed);
  const auto late = fromTrov(52, "Jobs/node_modules/.staging/pkg-h/lib/m1.js", 51, kBytes);
  table.applyUpdated(late, feed);
  EXPECT_TRUE(after.removed("52", false));
  EXPECT_TRUE(after.removed("51", true));
  EXPECT_EQ(table.child(after.staging, "pkg-h"), made);
  EXPECT_FALSE(after.removed("50", false));

  // The folder's bin goes first (what is below it waits for it), and only
  // if what it holds goes too.
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const auto folder = table.nextChange(soonest);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->kind, Kind::bin);
  EXPECT_EQ(folder->id, "51");
  EXPECT_TRUE(folder->ifEmpty);
  EXPECT_FALSE(table.nextChange(soonest));
  EXPECT_TRUE(table.holdsOnlyWhatGoes({late}));
  EXPECT_FALSE(table.holdsOnlyWhatGoes({late, fromTrov(53, "Jobs/x/other.txt", 51, kBytes)}));
  table.keptFolder(*folder);  // something else had come into it
  EXPECT_FALSE(table.inoOf("51"));
  const auto file = table.nextChange(soonest);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->kind, Kind::bin);
  EXPECT_EQ(file->id, "52");
  EXPECT_FALSE(file->ifEmpty);
  table.finish(*file, nullptr, true);
  EXPECT_FALSE(table.inoOf("52"));
  EXPECT_FALSE(table.nextChange(soonest));
}

// A folder above moved while the upload ran (its host could not hold a
// folder it had not met): the trov landed it at the path it began with,
// making that again, and answered. It goes where its file is, and the
// folders made for it go once the feed has shown them and they are empty.
TEST_F(LateLanding, AnUploadAnsweredFromAFolderMadeAgainGoesWhereItsFileIs) {
  NodeTable& table = before.table;
  table.finish(*upload, fromTrov(42, "Jobs/node_modules/.staging/pkg-h/lib/m1.js", 41, kBytes),
               false);
  EXPECT_EQ(table.idOf(file), "42");
  EXPECT_TRUE(table.locked(
      file, [](const NodeTable::Node* node) { return node->moves != node->movesDone; }));
  NodeTable::FeedResult feed;
  table.applyUpdated(fromTrov(40, "Jobs/node_modules/.staging/pkg-h", 31), feed);
  EXPECT_FALSE(table.inoOf("40"));
  table.applyUpdated(fromTrov(41, "Jobs/node_modules/.staging/pkg-h/lib", 40), feed);
  EXPECT_TRUE(before.removed("41", true));
  EXPECT_TRUE(before.removed("40", true));
  EXPECT_FALSE(before.removed("31", false));
}

// A mkdir of `pkg` in .staging whose answer never came (its host killed):
// the next table looks for the folder the trov may make for it yet. Made
// in a .staging the trov made again (the one it was asked in had gone),
// both go to the bin, each once empty; made in the .staging it was asked
// in, or answered before, it is anyone's folder.
TEST(LateMkdir, ItIsBinnedOnlyWithAFolderMadeAgainForIt) {
  const struct {
    const char* what;
    bool answered;
    std::int64_t in;  // the .staging the trov made it in
    bool binned;
  } cases[] = {
      {"made again for it", false, 61, true},
      {"where it was asked", false, 31, false},
      {"answered before the kill", true, 61, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    {
      Tree before(dir.path());
      const auto making = before.table.startFolder(before.staging, "pkg");
      ASSERT_EQ(making.error, 0);
      if (c.answered)
        before.table.madeFolder(making, fromTrov(60, "Jobs/node_modules/.staging/pkg", 31),
                                before.staging, "pkg");
    }
    Tree after(dir.path());
    NodeTable::FeedResult feed;
    if (c.in != 31)
      after.table.applyUpdated(fromTrov(c.in, "Jobs/node_modules/.staging", 30), feed);
    after.table.applyUpdated(fromTrov(62, "Jobs/node_modules/.staging/pkg", c.in), feed);
    EXPECT_EQ(after.removed("62", true), c.binned);
    if (c.in != 31) {
      EXPECT_EQ(after.removed(std::to_string(c.in), true), c.binned);
    }
    EXPECT_FALSE(after.removed("31", false));
  }
}

}  // namespace
}  // namespace trov
