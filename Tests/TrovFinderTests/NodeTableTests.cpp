// The order of a node's changes for the trov where the kernel and the
// service meet at awkward moments, driven step by step without a mount.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "NodeTable.hpp"
#include "Platform/FileProvider/ContentType.hpp"
#include "Support/Eventually.hpp"
#include "Support/TempDir.hpp"
#include "TableFolders.hpp"
#include "TrovProvider/TrovUploader.hpp"

namespace trov {
namespace {

using Kind = NodeTable::Change::Kind;

std::shared_ptr<BasicFileProviderItem> trovItem(const std::string& id, const std::string& name,
                                                const std::string& parent, bool folder = false) {
  auto item = std::make_shared<BasicFileProviderItem>();
  item->identifier = FileProviderItemIdentifier(id);
  item->parent = FileProviderItemIdentifier(parent);
  item->name = name;
  item->size = 0;
  if (folder) item->type = ContentType::folder();
  return item;
}

// A staged file the table is done with is removed soon after the call (by
// its sweeper), not before the call returns.
bool removed(const std::filesystem::path& file) {
  return test::eventually([&] { return !std::filesystem::exists(file); });
}

// The trov as the ring tests need it: items by id at a folder and a name, a
// name taken given a number, and a change carried out as the trov would.
struct ModelTrov {
  struct At {
    std::string parent, name;
    bool folder = false;
  };
  std::map<std::string, At> items;
  int made = 20;

  FileProviderItemPtr itemOf(const std::string& id) const {
    const At& at = items.at(id);
    return trovItem(id, at.name, at.parent, at.folder);
  }
  FileProviderItemPtr place(const std::string& id, const std::string& parent,
                            const std::string& name) {
    std::string given = name;
    for (int n = 2; std::any_of(items.begin(), items.end(),
                                [&](const auto& other) {
                                  return other.first != id && other.second.parent == parent &&
                                         other.second.name == given;
                                });
         ++n)
      given = name + " (" + std::to_string(n) + ")";
    items[id].parent = parent;
    items[id].name = given;
    return itemOf(id);
  }
  // Where the change's upload or rename puts its item.
  FileProviderItemPtr sent(const NodeTable::Change& change) {
    return place(change.id.empty() ? std::to_string(made++) : change.id, change.parentId,
                 change.name);
  }
  // `sent256`: what a first upload sends; `found256`: what an item found has.
  void carryOut(NodeTable& table, const NodeTable::Change& change, const std::string& sent256,
                const std::string& found256) {
    switch (change.kind) {
      case NodeTable::Change::Kind::upload:
        if (change.id.empty()) table.firstSend(change, sent256);
        table.finish(change, sent(change), false);
        break;
      case NodeTable::Change::Kind::rename:
        table.finish(change, sent(change), false);
        break;
      case NodeTable::Change::Kind::bin:
        items.erase(change.id);
        table.finish(change, nullptr, true);
        break;
      case NodeTable::Change::Kind::find: {
        FileProviderItemPtr there;
        for (const auto& [id, at] : items)
          if (at.parent == change.parentId && at.name == change.name) there = itemOf(id);
        table.found(change, there, there ? found256 : "", false);
        break;
      }
    }
  }
  std::string nameOf(const std::string& id) const {
    const auto it = items.find(id);
    return it == items.end() ? std::string() : it->second.name;
  }
};

class NodeTableTest : public ::testing::Test {
 protected:
  explicit NodeTableTest(NewFileHold hold = {},
                         std::chrono::milliseconds longWait = std::chrono::minutes(1))
      : table(
            dir.path(),
            [this](const std::string& line) {
              std::lock_guard lock(logMutex);
              logged.push_back(line);
            },
            hold, longWait) {
    // A listed folder "Jobs" (id 7) under the root.
    const std::string root = FileProviderItemIdentifier::rootContainer().rawValue();
    jobs = test::listedFolder(table, NodeTable::root, trovItem("7", "Jobs", root, true));
  }

  // A file written and closed (in Jobs, unless `in` says): its ino.
  NodeTable::Ino written(const std::string& entry, const std::string& bytes,
                         NodeTable::Ino in = 0) {
    NodeTable::Ino ino = 0;
    EXPECT_EQ(table.newFile(in ? in : jobs, entry, false, ino), 0);
    const auto start = table.startWriting(ino, true);
    EXPECT_EQ(start.error, 0);
    const auto made = dir / ("staged-" + std::to_string(++staged) + "-" + entry);
    std::ofstream(made) << bytes;
    EXPECT_TRUE(table.opened(ino, made, true));
    EXPECT_TRUE(table.closeWriter(ino));
    return ino;
  }
  // The folder "Project" (id 8) with a file's upload below it under way,
  // renamed "Final" here: the trov's rename waits for that upload.
  NodeTable::Change renamedOverUpload(NodeTable::Ino& project) {
    project = folder("8", "Project");
    written("a", "bytes", project);
    const auto upload = next();
    EXPECT_TRUE(upload && upload->kind == Kind::upload);
    EXPECT_FALSE(table.startRename(jobs, "Project", jobs, "Final", false).sync);
    return upload.value_or(NodeTable::Change{});
  }
  // The next change, whatever its hold.
  std::optional<NodeTable::Change> next() { return nextOf(table); }
  static std::optional<NodeTable::Change> nextOf(NodeTable& from) {
    from.retryNow();
    auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
    for (int i = 0; i < 100000; ++i) {
      if (auto change = from.nextChange(soonest)) return change;
      if (soonest > std::chrono::steady_clock::now() + std::chrono::minutes(1)) return std::nullopt;
      from.waitForWork(soonest, [] { return false; });
      soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
    }
    return std::nullopt;
  }

  // A folder made in Jobs (the trov's item `id`).
  NodeTable::Ino folder(const std::string& id, const std::string& name) {
    return test::madeFolder(table, jobs, trovItem(id, name, "7", true));
  }
  // The note beside a staged file, if any.
  static std::optional<DomainRegistry::UnsentNote> noteOf(const std::filesystem::path& staged) {
    return DomainRegistry::readNote(staged);
  }

  // Whether the table logged `line`.
  bool saw(const std::string& line) {
    std::lock_guard lock(logMutex);
    return std::find(logged.begin(), logged.end(), line) != logged.end();
  }

  test::TempDir dir;
  std::mutex logMutex;
  std::vector<std::string> logged;
  NodeTable table;
  NodeTable::Ino jobs = 0;
  int staged = 0;
};

// An item whose trov name no folder can hold is shown escaped; writing that
// entry again (a move, a save over it) keeps its name, and only a new
// entry renames it, to the entry as written.
TEST_F(NodeTableTest, AnEscapedNameWrittenAgainKeepsTheTrovsName) {
  table.applyListing(jobs, {{"9", trovItem("9", "a/b", "7")}, {"10", trovItem("10", "x/y", "7")}},
                     {{"a%2Fb", "9"}, {"x%2Fy", "10"}});
  const auto into = folder("8", "Other");

  const auto moved = table.startRename(jobs, "a%2Fb", into, "a%2Fb", false);
  ASSERT_TRUE(moved.sync);
  EXPECT_EQ(moved.newName, "a/b");
  table.renamed(moved, trovItem("9", "a/b", "8"), false);
  const auto renamed = table.startRename(into, "a%2Fb", into, "a%2Fc", false);
  ASSERT_TRUE(renamed.sync);
  EXPECT_EQ(renamed.newName, "a%2Fc");
  table.renamed(renamed, trovItem("9", "a%2Fc", "8"), false);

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
  // The rename still owed stays noted at every moment, a kill's included:
  // its note is in place before the sent file's note goes.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO | IN_DELETE), 0);
  table.finish(*upload, trovItem("42", "a.part", "7"), false);
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      events.push_back(std::string(event->mask & IN_DELETE ? "gone " : "in ") + event->name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  const auto changeNoted = std::find_if(events.begin(), events.end(), [](const std::string& e) {
    return e.starts_with("in ") && e.ends_with(".change.json");
  });
  const auto sentNoteGone = std::find(events.begin(), events.end(), "gone staged-1-a.part.json");
  ASSERT_NE(changeNoted, events.end()) << testing::PrintToString(events);
  ASSERT_NE(sentNoteGone, events.end()) << testing::PrintToString(events);
  EXPECT_LT(changeNoted, sentNoteGone) << testing::PrintToString(events);
  const auto rename = next();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->name, "c");
  table.finish(*rename, trovItem("42", "c", "7"), false);
  EXPECT_FALSE(next());
}

// A file written again, its writer still open (its close's release not
// yet come), and renamed: the open file's note stands for the newer bytes
// at every moment, so it is written first, and is the later one.
TEST_F(NodeTableTest, ARenameNotesTheOpenWritersBytesBeforeTheClosedOnes) {
  const auto ino = written("x1", "older");
  const auto closed = dir / "staged-1-x1";
  ASSERT_EQ(table.startWriting(ino, true).error, 0);
  const auto open = dir / "newer";
  std::ofstream(open) << "newer bytes";
  ASSERT_TRUE(table.opened(ino, open, true));
  table.markDirty(ino);
  table.noteWritten(ino);
  ASSERT_TRUE(noteOf(open));

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  EXPECT_EQ(table.startRename(jobs, "x1", jobs, ".x1.swp", false).error, 0);
  std::vector<std::string> events;
  alignas(inotify_event) char buffer[8192];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (std::string name = event->name; name.ends_with(".json")) events.push_back(name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  ::close(watch);
  const auto openNoted = std::find(events.begin(), events.end(), "newer.json");
  const auto closedNoted = std::find(events.begin(), events.end(), "staged-1-x1.json");
  ASSERT_NE(openNoted, events.end()) << testing::PrintToString(events);
  ASSERT_NE(closedNoted, events.end()) << testing::PrintToString(events);
  EXPECT_LT(openNoted, closedNoted) << testing::PrintToString(events);
  const auto newer = noteOf(open), older = noteOf(closed);
  ASSERT_TRUE(newer && older);
  EXPECT_EQ(newer->name, ".x1.swp");
  EXPECT_EQ(older->name, ".x1.swp");
  EXPECT_GT(newer->seq, older->seq);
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
  EXPECT_TRUE(removed(first->contents));
  const auto second = next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::upload);
  EXPECT_EQ(second->id, "43");
  EXPECT_EQ(second->contents, copy);
  table.finish(*second, trovItem("43", "big.bin", "7"), false);
  EXPECT_FALSE(next());
  EXPECT_TRUE(removed(copy));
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

// Unasked, a failed upload goes again once its pause is over: the send
// loop is told when.
TEST_F(NodeTableTest, AFailedUploadGoesAgainWhenItsPauseIsOver) {
  written("later.txt", "later");
  const auto upload = next();
  ASSERT_TRUE(upload);
  table.finish(*upload, nullptr, false);
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));
  EXPECT_LE(soonest, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  std::this_thread::sleep_until(soonest);
  soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  const auto again = table.nextChange(soonest);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "later.txt");
}

// New files sent as soon as they are closed.
class NodeTableNoMoment : public NodeTableTest {
 protected:
  NodeTableNoMoment() : NodeTableTest({std::chrono::milliseconds(0)}) {}
  std::optional<NodeTable::Change> nextOne(bool creates) {
    auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
    return table.nextChange(soonest, creates);
  }
};

// While the first uploads fill their slots, the changes behind the new
// files waiting for one go; the new files then go in the order they were
// closed, but for one removed meanwhile.
TEST_F(NodeTableNoMoment, FirstUploadsPassedOverForTheirSlotsGoInTheirOrder) {
  NodeTable::Ino project = 0;
  const auto below = renamedOverUpload(project);
  for (const char* name : {"f0", "f1", "f2", "f3"}) written(name, name);
  EXPECT_FALSE(nextOne(false));  // the rename waits for the upload below
  table.finish(below, trovItem("20", "a", "8"), false);

  const auto rename = nextOne(false);
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  table.finish(*rename, trovItem("8", "Final", "7", true), false);
  EXPECT_FALSE(nextOne(false));
  EXPECT_EQ(table.startRemove(jobs, "f1", false).error, 0);
  EXPECT_FALSE(nextOne(false));

  std::vector<std::string> sent;
  while (const auto upload = nextOne(true)) {
    EXPECT_EQ(upload->kind, Kind::upload);
    sent.push_back(upload->name);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"f0", "f2", "f3"}));
}

// A change that may not start yet is logged, once it has waited long (here
// at once), with what holds it: whatever that is, so that no change waits
// unseen. Asked to go again, a change held after a failure goes at once.
class NodeTableLongWaits : public NodeTableTest {
 protected:
  NodeTableLongWaits() : NodeTableTest({}, std::chrono::milliseconds(0)) {}
};

TEST_F(NodeTableLongWaits, EveryHeldChangeIsLoggedWithWhatHoldsIt) {
  NodeTable::Ino project = 0;
  const auto below = renamedOverUpload(project);
  written("failed", "f");
  const auto failed = next();
  ASSERT_TRUE(failed);
  ASSERT_EQ(failed->name, "failed");
  table.finish(*failed, nullptr, false);

  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));
  EXPECT_TRUE(saw("the change of Final has waited 0 s for the changes under way below Final"));
  EXPECT_TRUE(saw("the change of failed has waited 0 s for its next try, after 1 failed"));

  table.retryNow();
  const auto again = table.nextChange(soonest);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->name, "failed");
  table.finish(below, trovItem("50", "a", "8"), false);
  const auto rename = table.nextChange(soonest);
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->name, "Final");
}

// A change held by another that is itself held names where the waits
// end: a send under way, here, which ends by itself.
TEST_F(NodeTableLongWaits, AWaitBehindAnotherNamesWhereTheWaitsEnd) {
  NodeTable::Ino project = 0;
  renamedOverUpload(project);
  written("new", "n");
  const auto failed = next();  // its first upload fails
  ASSERT_TRUE(failed);
  table.finish(*failed, nullptr, false);
  EXPECT_FALSE(table.startRename(jobs, "new", jobs, "Project", false).sync);
  table.retryNow();
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));
  EXPECT_TRUE(
      saw("the change of Project has waited 0 s for the change of Final still to go, "
          "which waits for the changes under way below Final"));
}

// While the host's senders are all busy no change is looked at: that time
// is the senders', not a hold of the table's, and is not counted as one.
class NodeTableSendsBusy : public NodeTableTest {
 protected:
  NodeTableSendsBusy() : NodeTableTest({}, std::chrono::milliseconds(300)) {}
};

TEST_F(NodeTableSendsBusy, TimeTheSendersAreAllBusyIsNoHold) {
  NodeTable::Ino project = 0;
  renamedOverUpload(project);
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));  // Final waits for the upload below it
  table.sendsAllBusy();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(table.nextChange(soonest));
  const auto held = [&] {
    std::lock_guard lock(logMutex);
    return std::any_of(logged.begin(), logged.end(), [](const auto& line) {
      return line.find("has waited") != std::string::npos;
    });
  };
  EXPECT_FALSE(held());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_FALSE(table.nextChange(soonest));
  EXPECT_TRUE(saw("the change of Final has waited 0 s for the changes under way below Final"));
}

// A folder renamed while a change runs below it is renamed in the table at
// once; the trov renames it once that change has ended, and the changes
// below that had not started go after, into its new place. Renamed back
// meanwhile, the trov's rename asks for the name it already has.
TEST_F(NodeTableTest, AFolderRenamedOverARunningChangeIsRenamedInTheTrovAfterIt) {
  const auto project = folder("8", "Project");
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "renamed back" : "renamed");
    const auto from = back ? "Final" : "Project";
    NodeTable::Ino running = 0;
    ASSERT_EQ(table.newFile(project, back ? "b" : "a", false, running), 0);
    ASSERT_EQ(table.startWriting(running, true).error, 0);
    ASSERT_TRUE(table.opened(running, dir / (back ? "b" : "a"), true));
    ASSERT_TRUE(table.closeWriter(running));
    const auto upload = next();
    ASSERT_TRUE(upload);
    ASSERT_EQ(upload->kind, Kind::upload);

    // The second time, the folder is renamed and back to the trov's name.
    const auto renamed = table.startRename(jobs, from, jobs, back ? "Project" : "Final", false);
    EXPECT_EQ(renamed.error, 0);
    EXPECT_FALSE(renamed.sync);
    if (back) {
      EXPECT_FALSE(table.startRename(jobs, "Project", jobs, "Final", false).sync);
    }
    const std::string shown = "Final";
    EXPECT_EQ(table.child(jobs, shown), project);
    // A file written in it now waits for the folder's rename.
    NodeTable::Ino later = 0;
    ASSERT_EQ(table.newFile(project, back ? "d" : "c", false, later), 0);
    ASSERT_EQ(table.startWriting(later, true).error, 0);
    ASSERT_TRUE(table.opened(later, dir / (back ? "d" : "c"), true));
    ASSERT_TRUE(table.closeWriter(later));
    table.retryNow();
    auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_FALSE(table.nextChange(soonest));

    table.finish(*upload, trovItem(back ? "51" : "50", back ? "b" : "a", "8"), false);
    const auto rename = next();
    ASSERT_TRUE(rename);
    EXPECT_EQ(rename->kind, Kind::rename);
    EXPECT_EQ(rename->ino, project);
    EXPECT_EQ(rename->name, shown);
    EXPECT_FALSE(table.nextChange(soonest));
    auto renamedItem = trovItem("8", shown, "7");
    renamedItem->type = ContentType::folder();
    table.finish(*rename, renamedItem, false);
    const auto after = next();
    ASSERT_TRUE(after);
    EXPECT_EQ(after->ino, later);
    EXPECT_EQ(after->parentId, "8");
    table.finish(*after, trovItem(back ? "53" : "52", back ? "d" : "c", "8"), false);
    EXPECT_FALSE(next());
  }
}

// A listing of the trov asked before an upload ended may lack the file it
// made: it removes nothing, and the folder is listed again next time. So
// may the first listing of a folder whose first page came with its
// parent's listing, asked earlier still.
TEST_F(NodeTableTest, AListingOlderThanAnEndedUploadRemovesNothing) {
  bool wanted = false;
  std::string id;
  std::uint64_t asOf = 0;
  ASSERT_EQ(table.listingWanted(jobs, wanted, id, asOf), 0);
  const auto sub = std::make_shared<BasicFileProviderItem>(*trovItem("8", "Project", "7"));
  sub->type = ContentType::folder();
  const auto ino = written("a.txt", "bytes");
  const auto upload = next();
  ASSERT_TRUE(upload);
  table.finish(*upload, trovItem("50", "a.txt", "7"), false);  // ended after `asOf`

  table.applyListing(jobs, {{"8", sub}}, {{"Project", "8"}}, asOf);
  EXPECT_EQ(table.child(jobs, "a.txt"), ino);
  ASSERT_EQ(table.listingWanted(jobs, wanted, id, asOf), 0);
  EXPECT_TRUE(wanted);
  const auto project = table.child(jobs, "Project");
  ASSERT_TRUE(project);

  // Project's first page came with that listing: older than the upload.
  NodeTable::Ino inside = 0;
  ASSERT_EQ(table.newFile(*project, "b.txt", false, inside), 0);
  ASSERT_EQ(table.startWriting(inside, true).error, 0);
  ASSERT_TRUE(table.opened(inside, dir / "b", true));
  ASSERT_TRUE(table.closeWriter(inside));
  const auto second = next();
  ASSERT_TRUE(second);
  table.finish(*second, trovItem("51", "b.txt", "8"), false);
  ASSERT_EQ(table.listingWanted(*project, wanted, id, asOf), 0);
  table.applyListing(*project, {}, {}, asOf);
  EXPECT_EQ(table.child(*project, "b.txt"), inside);

  // Asked again, now: what the listings lack goes.
  ASSERT_EQ(table.listingWanted(jobs, wanted, id, asOf), 0);
  table.applyListing(jobs, {{"8", sub}}, {{"Project", "8"}}, asOf);
  EXPECT_FALSE(table.child(jobs, "a.txt"));
  ASSERT_EQ(table.listingWanted(*project, wanted, id, asOf), 0);
  EXPECT_TRUE(wanted);
  table.applyListing(*project, {}, {}, asOf);
  EXPECT_FALSE(table.child(*project, "b.txt"));
}

// A folder removed while a file removed from it is still being sent is
// binned after that file (whose upload names the folder's path); made
// again meanwhile, it is the same folder and is not binned.
TEST_F(NodeTableTest, AFolderRemovedOverARunningUploadIsBinnedAfterIt) {
  for (const bool madeAgain : {false, true}) {
    SCOPED_TRACE(madeAgain ? "made again" : "removed");
    const auto project = folder(madeAgain ? "9" : "8", "Project");
    NodeTable::Ino file = 0;
    ASSERT_EQ(table.newFile(project, "a.txt", false, file), 0);
    ASSERT_EQ(table.startWriting(file, true).error, 0);
    ASSERT_TRUE(table.opened(file, dir / "a", true));
    ASSERT_TRUE(table.closeWriter(file));
    const auto upload = next();
    ASSERT_TRUE(upload);
    EXPECT_FALSE(table.startRemove(project, "a.txt", false).sync);
    const auto removal = table.startRemove(jobs, "Project", true);
    EXPECT_EQ(removal.error, 0);
    EXPECT_FALSE(removal.sync);
    EXPECT_FALSE(table.child(jobs, "Project"));
    if (madeAgain) {
      EXPECT_EQ(table.revive(jobs, "Project"), project);
    }
    auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
    EXPECT_FALSE(table.nextChange(soonest));

    table.finish(*upload, trovItem("50", "a.txt", madeAgain ? "9" : "8"), false);
    std::vector<std::string> binned;
    while (const auto change = next()) {
      EXPECT_EQ(change->kind, Kind::bin);
      binned.push_back(change->id);
      table.finish(*change, nullptr, true);
    }
    std::sort(binned.begin(), binned.end());
    const std::vector<std::string> expected =
        madeAgain ? std::vector<std::string>{"50"} : std::vector<std::string>{"50", "8"};
    EXPECT_EQ(binned, expected);
    EXPECT_EQ(table.child(jobs, "Project").has_value(), madeAgain);
  }
}

// One item of the trov is one node, wherever programs move, remove and
// make things while the trov has yet to follow.

// A folder moved while a file in it is sent stays where it was in the trov
// until that file has landed. Made again at its old name meanwhile, the
// trov would answer with it: the new folder waits for the trov to follow
// and is a folder of its own, and the moved one keeps what it holds.
TEST_F(NodeTableTest, AFolderMadeWhereOneWasMovedIsANewFolder) {
  const auto moved = folder("20", "ca");
  table.applyListing(moved, {{"21", trovItem("21", "kept.txt", "20")}}, {{"kept.txt", "21"}});
  const auto kept = table.child(moved, "kept.txt");
  ASSERT_TRUE(kept);
  written("new.txt", "bytes", moved);
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_FALSE(table.startRename(jobs, "ca", jobs, "cb", false).sync);

  // The trov's answer to a mkdir there now is the moved folder: not taken.
  EXPECT_EQ(table.madeFolder({}, trovItem("20", "ca", "7", true), jobs, "ca"), 0u);
  EXPECT_EQ(table.child(jobs, "cb"), moved);
  EXPECT_FALSE(table.child(jobs, "ca"));
  auto free = std::async(std::launch::async, [&] { return table.startFolder(jobs, "ca"); });
  EXPECT_EQ(free.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  table.finish(*upload, trovItem("22", "new.txt", "20"), false);
  const auto rename = next();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->name, "cb");
  table.finish(*rename, trovItem("20", "cb", "7", true), false);
  ASSERT_EQ(free.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto making = free.get();
  EXPECT_EQ(making.error, 0);
  const auto made = table.madeFolder(making, trovItem("30", "ca", "7", true), jobs, "ca");
  EXPECT_NE(made, 0u);
  EXPECT_NE(made, moved);
  EXPECT_FALSE(table.child(made, "kept.txt"));
  EXPECT_EQ(table.child(moved, "kept.txt"), kept);
}

// A file moved out of a folder while it is sent is still in that folder in
// the trov until its move is carried out, and every change there names its
// path: the folder's rename and the file's move never run at once, and the
// file's removal waits for the folder's rename too.
TEST_F(NodeTableTest, AFileMovedOutOfAFolderAndTheFolderAreMovedOneAfterTheOther) {
  const auto from = folder("20", "From");
  const auto into = folder("21", "Into");
  table.applyListing(from, {{"30", trovItem("30", "f", "20")}}, {{"f", "30"}});
  const auto file = written("f", "new bytes", from);
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->id, "30");
  EXPECT_FALSE(table.startRename(from, "f", into, "f", false).sync);
  EXPECT_FALSE(table.startRename(jobs, "From", jobs, "Renamed", false).sync);
  table.finish(*upload, trovItem("30", "f", "20"), false);

  const auto rename = next();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->ino, from);
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));
  EXPECT_FALSE(table.startRemove(into, "f", false).sync);
  table.finish(*rename, trovItem("20", "Renamed", "7", true), false);
  const auto bin = next();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, Kind::bin);
  EXPECT_EQ(bin->ino, file);
  table.finish(*bin, nullptr, true);
  EXPECT_FALSE(next());
}

// What a program removes reaches the trov only where the trov holds the
// item: a listing asked before this table moved or binned an item neither
// shows it at its old place again nor moves it there, an item the trov's
// feed says moved leaves its old place at once, and one whose record names
// another folder than the one it was removed from is removed here only.
TEST_F(NodeTableTest, AnItemIsBinnedOnlyWhereTheTrovHoldsIt) {
  const auto p = folder("20", "P");
  const auto q = folder("21", "Q");
  const std::map<std::string, FileProviderItemPtr> before = {
      {"30", trovItem("30", "moved", "20")}, {"31", trovItem("31", "binned", "20")}};
  const std::map<std::string, std::string> entries = {{"moved", "30"}, {"binned", "31"}};
  table.applyListing(p, before, entries);
  bool wanted = false;
  std::string id;
  std::uint64_t asOf = 0;
  ASSERT_EQ(table.listingWanted(p, wanted, id, asOf), 0);  // a listing asked now

  const auto move = table.startRename(p, "moved", q, "moved", false);
  ASSERT_TRUE(move.sync);
  table.renamed(move, trovItem("30", "moved", "21"), false);
  const auto bin = table.startRemove(p, "binned", false);
  ASSERT_TRUE(bin.sync);
  table.removed(bin, true);
  table.applyListing(p, before, entries, asOf);  // answered now
  EXPECT_FALSE(table.child(p, "moved"));
  EXPECT_FALSE(table.child(p, "binned"));
  EXPECT_EQ(table.child(q, "moved"), move.source);

  NodeTable::FeedResult feed;
  table.applyUpdated(trovItem("30", "moved", "20"), feed);
  EXPECT_FALSE(table.child(q, "moved"));
  EXPECT_EQ(table.startRemove(q, "moved", false).error, ENOENT);

  table.applyListing(q, {{"32", trovItem("32", "odd", "20")}}, {{"odd", "32"}});
  const auto odd = table.startRemove(q, "odd", false);
  EXPECT_EQ(odd.error, 0);
  EXPECT_FALSE(odd.sync);
  EXPECT_FALSE(table.child(q, "odd"));
  EXPECT_FALSE(next());
}

// The trov answers a new file's upload with the item already at its place
// when that holds the same bytes. While that item is one this table is to
// bin (or move away), the new file waits for that change and goes in as an
// item of its own: two nodes never share one, and a node whose item the
// trov had lost takes the new one it is sent as.
TEST_F(NodeTableTest, ANewFileNeverTakesTheItemOfOneRemovedAtItsPlace) {
  table.applyListing(jobs, {{"40", trovItem("40", "a.txt", "7")}}, {{"a.txt", "40"}});
  const auto old = table.child(jobs, "a.txt");
  ASSERT_TRUE(old);
  written("a.txt", "bytes");
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->id, "40");
  EXPECT_FALSE(table.startRemove(jobs, "a.txt", false).sync);
  const auto again = written("a.txt", "bytes");
  EXPECT_NE(again, *old);

  // Had its upload gone first, the trov would have answered with item 40.
  NodeTable::Change early;
  early.kind = Kind::upload;
  early.ino = again;
  early.name = "a.txt";
  early.parentId = "7";
  table.finish(early, trovItem("40", "a.txt", "7"), false);
  EXPECT_EQ(table.idOf(again), "");
  EXPECT_EQ(table.inoOf("40"), old);

  table.finish(*upload, trovItem("40", "a.txt", "7"), false);
  const auto bin = next();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, Kind::bin);
  EXPECT_EQ(bin->ino, *old);
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));
  table.finish(*bin, nullptr, true);
  const auto send = next();
  ASSERT_TRUE(send);
  EXPECT_EQ(send->ino, again);
  EXPECT_TRUE(send->id.empty());
  table.finish(*send, trovItem("41", "a.txt", "7"), false);
  EXPECT_EQ(table.inoOf("41"), again);

  written("a.txt", "newer bytes");
  const auto resend = next();
  ASSERT_TRUE(resend);
  EXPECT_EQ(resend->id, "41");
  table.finish(*resend, trovItem("42", "a.txt", "7"), false);
  EXPECT_EQ(table.inoOf("42"), again);
  EXPECT_FALSE(table.inoOf("41"));

  // The same for one removed while its first upload still runs.
  written("b.txt", "b");
  const auto first = next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(table.startRemove(jobs, "b.txt", false).sync);
  const auto second = written("b.txt", "b");
  EXPECT_FALSE(next());
  table.finish(*first, trovItem("50", "b.txt", "7"), false);
  const auto binned = next();
  ASSERT_TRUE(binned);
  EXPECT_EQ(binned->id, "50");
  table.finish(*binned, nullptr, true);
  const auto sent = next();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->ino, second);
}

// The trov names places by path. A folder made below a folder the trov is
// renaming would be made under the old name (the trov makes the folders of
// the path it is given): a folder is made once no change in flight moves a
// folder above it, and a folder's rename waits for the folders being made
// below it. What waits below a folder whose rename is ready goes after it.
TEST_F(NodeTableTest, AFolderIsMadeOnlyWhileNothingAboveItMoves) {
  const auto swapped = folder("20", "P.new");
  written("a.bin", "a", swapped);
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_FALSE(table.startRename(jobs, "P.new", jobs, "P", false).sync);
  // Made while only the upload below runs: the trov makes it in P.new,
  // which the folder's rename then takes along.
  const auto making = table.startFolder(swapped, "x");
  ASSERT_EQ(making.error, 0);
  table.finish(*upload, trovItem("30", "a.bin", "20"), false);
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));  // the rename waits for it
  const auto x = table.madeFolder(making, trovItem("21", "x", "20", true), swapped, "x");
  ASSERT_NE(x, 0u);
  written("f.bin", "f", x);

  const auto rename = next();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->ino, swapped);
  EXPECT_EQ(rename->name, "P");
  EXPECT_FALSE(table.nextChange(soonest));  // nothing below it while it runs
  auto below = std::async(std::launch::async, [&] { return table.startFolder(x, "y"); });
  EXPECT_EQ(below.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  table.finish(*rename, trovItem("20", "P", "7", true), false);
  ASSERT_EQ(below.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto y = below.get();
  ASSERT_EQ(y.error, 0);
  EXPECT_NE(table.madeFolder(y, trovItem("22", "y", "21", true), x, "y"), 0u);
  const auto send = next();
  ASSERT_TRUE(send);
  EXPECT_EQ(send->kind, Kind::upload);
  EXPECT_EQ(send->parentId, "21");
  EXPECT_EQ(send->name, "f.bin");
}

// A bin takes all the trov holds below the folder: a folder moved out of
// one that is then removed goes first, and the removal of the emptied
// folder reaches the trov only after it. A removal below a folder goes
// before the folder's rename.
TEST_F(NodeTableTest, AFolderIsBinnedOnlyOnceWhatMovedOutOfItHasLeft) {
  const auto s = folder("20", "S");
  const auto m = folder("21", "M");
  const auto d = test::madeFolder(table, s, trovItem("22", "d", "20", true));
  written("f", "bytes", d);
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_FALSE(table.startRename(s, "d", m, "d", false).sync);
  EXPECT_FALSE(table.startRename(jobs, "S", jobs, "S.old", false).sync);
  const auto removal = table.startRemove(jobs, "S.old", true);
  EXPECT_EQ(removal.error, 0);
  EXPECT_FALSE(removal.sync);
  table.finish(*upload, trovItem("30", "f", "22"), false);

  const auto move = next();
  ASSERT_TRUE(move);
  EXPECT_EQ(move->kind, Kind::rename);
  EXPECT_EQ(move->ino, d);
  EXPECT_EQ(move->parentId, "21");
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));
  table.finish(*move, trovItem("22", "d", "21", true), false);
  const auto bin = next();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, Kind::bin);
  EXPECT_EQ(bin->id, "20");
  table.finish(*bin, nullptr, true);
  EXPECT_FALSE(next());

  // rmdir of a child, then the parent's rename: in that order in the trov.
  const auto p = folder("40", "Parent");
  const auto c = test::madeFolder(table, p, trovItem("41", "c", "40", true));
  written("g", "g", c);
  const auto sent = next();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(table.startRemove(c, "g", false).sync);
  EXPECT_FALSE(table.startRemove(p, "c", true).sync);
  EXPECT_FALSE(table.startRename(jobs, "Parent", jobs, "Renamed", false).sync);
  table.finish(*sent, trovItem("42", "g", "41"), false);
  std::vector<std::string> order;
  while (const auto change = next()) {
    order.push_back(change->id);
    table.finish(*change,
                 change->kind == Kind::bin ? nullptr : trovItem("40", "Renamed", "7", true),
                 change->kind == Kind::bin);
  }
  // The child's bin takes what the trov holds in it (g's own bin then finds
  // nothing) and goes before the parent's rename.
  const auto at = [&](const std::string& id) { return std::find(order.begin(), order.end(), id); };
  ASSERT_NE(at("40"), order.end());
  EXPECT_LT(at("41"), at("40")) << testing::PrintToString(order);
}

// A rename over an item of the trov bins that item first, then renames the
// source, and never gives it a numbered name. Both are noted before the
// trov is asked, the source's note naming the item it replaces: a host
// killed between the two (or between writing the two notes) has the next
// start bin first and rename after, once the trov has said it still holds
// the item there.
TEST_F(NodeTableTest, ARenameOverAnItemBinsItFirstAlsoAfterAKill) {
  table.applyListing(jobs, {{"40", trovItem("40", "E", "7")}, {"41", trovItem("41", "A", "7")}},
                     {{"E", "40"}, {"A", "41"}});
  const auto plan = table.startRename(jobs, "A", jobs, "E", false);
  ASSERT_TRUE(plan.sync);
  EXPECT_EQ(plan.targetId, "40");
  EXPECT_EQ(plan.newName, "E");
  const auto notes = DomainRegistry::changeNotes(dir.path());
  ASSERT_EQ(notes.size(), 2u);
  const auto source =
      std::find_if(notes.begin(), notes.end(), [](auto& n) { return n.id == "41"; });
  ASSERT_NE(source, notes.end());
  EXPECT_EQ(source->name, "E");
  EXPECT_EQ(source->atName, "A");
  EXPECT_EQ(source->replaces, "40");

  for (const bool bothNoted : {true, false}) {
    SCOPED_TRACE(bothNoted ? "both noted" : "only the source noted");
    NodeTable after(dir.path() / (bothNoted ? "both" : "one"), nullptr);
    std::filesystem::create_directories(dir.path() / (bothNoted ? "both" : "one"));
    for (const auto& note : notes)
      if (bothNoted || note.id == "41") after.adoptChange(note);
    std::vector<NodeTable::Change> changes;
    while (const auto change = nextOf(after)) {
      changes.push_back(*change);
      if (change->kind == Kind::find)
        after.found(*change, trovItem("40", "E", "7"), "", false);
      else if (change->kind == Kind::bin)
        after.finish(*change, nullptr, true);
      else
        after.finish(*change, trovItem("41", change->name, "7"), false);
    }
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].kind, Kind::find);
    EXPECT_EQ(changes[0].name, "E");
    EXPECT_EQ(changes[1].kind, Kind::bin);
    EXPECT_EQ(changes[1].id, "40");
    EXPECT_EQ(changes[2].kind, Kind::rename);
    EXPECT_EQ(changes[2].id, "41");
    EXPECT_EQ(changes[2].name, "E");
  }
}

// What a noted rename over an item replaces, at the next start: only the
// item the trov holds at the note's name in the note's folder, once the
// trov has said so. The note's own folder, an item the trov holds elsewhere
// (moved since, or never there: one outside the domain) and the top folder
// stay where they are, and the log says why.
TEST_F(NodeTableTest, ANotedReplacementBinsOnlyTheItemAtTheNotesPlace) {
  using Note = DomainRegistry::UnsentNote;
  const std::string top = FileProviderItemIdentifier::rootContainer().rawValue();
  // Item 41 renamed from A over E in Jobs (7).
  const auto over = [](const std::string& replaces) {
    Note note{"E", "7", "41", "", ""};
    note.key = "a";
    note.seq = 20;
    std::tie(note.atParent, note.atName) = std::pair("7", "A");
    note.replaces = replaces;
    return note;
  };
  // Item 40's own earlier note: the trov holds it at Other, to be renamed Moved.
  Note elsewhere{"Moved", "7", "40", "", ""};
  elsewhere.key = "e";
  elsewhere.seq = 10;
  std::tie(elsewhere.atParent, elsewhere.atName) = std::pair("7", "Other");
  struct Case {
    const char* what;
    std::vector<Note> notes;
    FileProviderItemPtr atE;  // what the trov holds at E when asked
    std::vector<std::string> changes;
    std::string logged;  // what the log says was left
  };
  const std::vector<Case> cases{
      {"the item the trov holds there",
       {over("40")},
       trovItem("40", "E", "7"),
       {"find E", "bin 40", "rename 41 E"},
       ""},
      {"the note's own folder",
       {over("7")},
       nullptr,
       {"rename 41 E"},
       "left item 7 where it is: the note of E says it replaces it, but that is the folder the "
       "note puts it in"},
      {"an item moved since",
       {over("40")},
       trovItem("90", "E", "7"),
       {"find E", "rename 41 E"},
       "left item 40 where it is: noted to go to the bin from E, but the trov holds another "
       "item there"},
      {"an item outside the domain",
       {over("500")},
       nullptr,
       {"find E", "rename 41 E"},
       "left item 500 where it is: noted to go to the bin from E, but the trov holds nothing "
       "there"},
      {"an item the table knows elsewhere",
       {elsewhere, over("40")},
       nullptr,
       {"rename 40 Moved", "rename 41 E"},
       "left item 40 where it is: the note of E says it replaces it, but the trov holds it at "
       "another place"},
      {"the trov's top folder",
       {over(top)},
       nullptr,
       {"rename 41 E"},
       "left item " + top +
           " where it is: the note of E says it replaces it, but that is the "
           "trov's top folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = dir / c.what;
    std::filesystem::create_directories(folder);
    std::vector<std::string> lines;
    NodeTable after(folder, [&](const std::string& line) { lines.push_back(line); });
    after.adoptNotes({}, c.notes);
    std::vector<std::string> changes;
    while (const auto change = nextOf(after)) {
      switch (change->kind) {
        case Kind::find:
          changes.push_back("find " + change->name);
          after.found(*change, change->name == "E" ? c.atE : nullptr, "", false);
          break;
        case Kind::bin:
          changes.push_back("bin " + change->id);
          after.finish(*change, nullptr, true);
          break;
        default:
          changes.push_back((change->kind == Kind::rename ? "rename " : "upload ") + change->id +
                            " " + change->name);
          after.finish(*change, trovItem(change->id, change->name, "7"), false);
      }
    }
    EXPECT_EQ(changes, c.changes);
    if (c.logged.empty())
      EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](auto& line) {
        return line.starts_with("left item");
      })) << testing::PrintToString(lines);
    else
      EXPECT_NE(std::find(lines.begin(), lines.end(), c.logged), lines.end())
          << testing::PrintToString(lines);
  }
}

// Notes keep the order of the calls that made them. Every note is read
// before the start writes one, and what it writes is numbered after all it
// read: the start's note for a replaced item never outranks that item's own
// later note, which stands (here, its removal as the trov had it), and an
// older note of an item is dropped, and said so.
TEST_F(NodeTableTest, NotesAreTakenInTheOrderOfTheirCalls) {
  const auto folder = dir / "notes";
  std::filesystem::create_directories(folder);
  // A new file saved over E (item 40): its note names the item it replaces;
  // the target's own removal was noted after it.
  DomainRegistry::UnsentNote saved{"E", "7", "", "", ""};
  saved.key = "s";
  saved.seq = 20;
  saved.replaces = "40";
  std::ofstream(folder / "saved") << "saved";
  DomainRegistry::writeNote(folder / "saved", saved);
  DomainRegistry::UnsentNote target{"E", "7", "40", "c40", "m40"};
  target.key = "t";
  target.seq = 25;
  target.removed = true;
  std::tie(target.atParent, target.atName) = std::pair("7", "E");
  DomainRegistry::writeChangeNote(folder, target);
  // An older note of the saved file, and one of another item from a clock
  // ahead of this start's.
  DomainRegistry::UnsentNote older = saved;
  older.seq = 15;
  std::ofstream(folder / "older") << "older";
  DomainRegistry::writeNote(folder / "older", older);
  const std::uint64_t ahead = 1ull << 62;
  DomainRegistry::UnsentNote renamed{"G", "7", "45", "", ""};
  renamed.key = "g";
  renamed.seq = ahead;
  std::tie(renamed.atParent, renamed.atName) = std::pair("7", "F");
  DomainRegistry::writeChangeNote(folder, renamed);

  std::vector<std::string> lines;
  NodeTable after(folder, [&](const std::string& line) { lines.push_back(line); });
  after.adoptNotes(DomainRegistry::unsent(folder), DomainRegistry::changeNotes(folder));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "dropped older: a later note of E stands"),
            lines.end())
      << testing::PrintToString(lines);
  EXPECT_TRUE(removed(folder / "older"));
  // On disk: the target's own note, as the earlier host wrote it.
  const auto notes = DomainRegistry::changeNotes(folder);
  const auto t = std::find_if(notes.begin(), notes.end(), [](auto& n) { return n.key == "t"; });
  ASSERT_NE(t, notes.end());
  EXPECT_EQ(*t, target);

  std::vector<std::string> changes;
  while (const auto change = nextOf(after)) {
    switch (change->kind) {
      case Kind::bin:
        // Binned as the trov had it when noted: the extension refuses an item moved since.
        ASSERT_TRUE(change->item && change->item->itemVersion());
        EXPECT_EQ(change->item->itemVersion()->metadataVersion, "m40");
        changes.push_back("bin " + change->id);
        after.finish(*change, nullptr, true);
        break;
      case Kind::rename:
        changes.push_back("rename " + change->id + " " + change->name);
        after.finish(*change, trovItem(change->id, change->name, "7"), false);
        break;
      case Kind::upload: {
        changes.push_back("upload " + change->name);
        after.firstSend(*change, std::string(64, 's'));
        // What the start notes comes after every note it read.
        const auto noted = DomainRegistry::readNote(change->contents);
        ASSERT_TRUE(noted);
        EXPECT_GT(noted->seq, ahead);
        after.finish(*change, trovItem("50", change->name, "7"), false);
        break;
      }
      case Kind::find:
        changes.push_back("find " + change->name);
        after.found(*change, nullptr, "", false);
    }
  }
  EXPECT_EQ(changes, (std::vector<std::string>{"bin 40", "rename 45 G", "upload E"}));
}

// A folder renamed back while the trov's rename of it runs: a host killed
// once that rename has landed, before it could note so, renames the folder
// back at its next start (its note says where the trov had it may be stale).
TEST_F(NodeTableTest, ARenameBackNotedWhileTheFirstRunsIsSentAfterAKill) {
  // A running upload below it makes the folder's rename wait its turn.
  NodeTable::Ino project = 0;
  const auto upload = renamedOverUpload(project);
  table.finish(upload, trovItem("50", "a", "8"), false);
  const auto rename = next();
  ASSERT_TRUE(rename);
  ASSERT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->name, "Final");
  EXPECT_FALSE(table.startRename(jobs, "Final", jobs, "Project", false).sync);
  // The host dies here; the trov's rename to "Final" lands.
  const auto notes = DomainRegistry::changeNotes(dir.path());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].name, "Project");
  EXPECT_TRUE(notes[0].moving);

  std::filesystem::create_directories(dir / "after");
  NodeTable after(dir / "after", nullptr);
  after.adoptChange(notes[0]);
  const auto back = nextOf(after);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, Kind::rename);
  EXPECT_EQ(back->id, "8");
  EXPECT_EQ(back->parentId, "7");
  EXPECT_EQ(back->name, "Project");
  after.finish(*back, trovItem("8", "Project", "7", true), false);
  EXPECT_FALSE(nextOf(after));
}

// An item an earlier host noted to rename shows its size and bytes from
// the trov's listing at the next start, at the name the table gives it,
// before the rename reaches the trov.
TEST_F(NodeTableTest, AnItemNotedToRenameShowsTheTrovsRecordAtItsNewName) {
  DomainRegistry::UnsentNote note{"x3", "7", "30", "", ""};
  note.key = "rename";
  note.seq = 5;
  note.atParent = "7";
  note.atName = "x1";
  table.adoptChange(note);
  auto listed = trovItem("30", "x1", "7");
  listed->size = 49051;
  table.applyListing(jobs, {{"30", listed}}, {{"x1", "30"}});
  const auto x3 = table.child(jobs, "x3");
  ASSERT_TRUE(x3);
  EXPECT_FALSE(table.child(jobs, "x1"));
  struct stat st {};
  ASSERT_TRUE(table.attributes(*x3, false, false, st));
  EXPECT_EQ(st.st_size, 49051);
  const auto rename = next();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->id, "30");
  EXPECT_EQ(rename->name, "x3");
}

// Notes an earlier host could not have meant (an item in itself, the top
// folder as an item, two folders in each other) never hang the table: the
// bytes are set aside with the reason, a note without bytes is dropped, and
// nothing loops.
TEST_F(NodeTableTest, NotesThatCannotStandAreSetAsideAndNothingLoops) {
  const auto stage = [&](const std::string& name) {
    const auto file = dir / name;
    std::ofstream(file) << name;
    return file;
  };
  const auto note = [](const std::string& name, const std::string& parent, const std::string& id,
                       const std::string& key) {
    DomainRegistry::UnsentNote made{name, parent, id, "", ""};
    made.key = key;
    made.seq = 5;
    return made;
  };
  const std::string top = FileProviderItemIdentifier::rootContainer().rawValue();
  table.adoptUnsent(stage("itself"), note("itself.txt", "50", "50", "k1"));
  table.adoptUnsent(stage("top"), note("top.txt", "7", top, "k2"));
  auto folderNote = note("Loop", "50", "50", "k3");
  folderNote.folder = true;
  DomainRegistry::writeChangeNote(dir.path(), folderNote);
  table.adoptChange(folderNote);
  EXPECT_FALSE(std::filesystem::exists(dir / "k3.change.json"));
  // Two folders noted in each other, with a file in one.
  auto a = note("A", "61", "60", "k4");
  a.folder = true;
  auto b = note("B", "60", "61", "k5");
  b.folder = true;
  table.adoptChange(a);
  table.adoptChange(b);
  table.adoptUnsent(stage("inside"), note("inside.txt", "60", "", "k6"));

  const auto aside = table.takeSetAside();
  ASSERT_EQ(aside.size(), 2u);
  EXPECT_EQ(aside[0].name, "itself.txt");
  EXPECT_EQ(aside[0].reason, "its note names the item as its own folder");
  EXPECT_EQ(aside[1].name, "top.txt");
  EXPECT_EQ(aside[1].reason, "its note names the trov's top folder as the item");
  EXPECT_TRUE(std::filesystem::exists(aside[0].staged));
  EXPECT_FALSE(std::filesystem::exists(dir / "itself.json"));

  // The folders in each other still hand out their changes, and end.
  auto finished = std::async(std::launch::async, [&] {
    int changes = 0;
    for (auto change = next(); change && changes < 20; change = next(), ++changes)
      table.finish(*change, nullptr, true);
    return changes;
  });
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(table.entries(jobs));
}

// A descriptor closed after it wrote notes the open bytes, lasting through
// the host's death, in a note later than the closed bytes' (which stay
// until the last writer closes); a write after that close takes the note
// back before it is answered, so a note only ever stands for closed bytes;
// a file removed while open loses its notes at once.
TEST_F(NodeTableTest, AClosedDescriptorNotesTheBytesItWrote) {
  const auto ino = written("a.txt", "old");
  const auto old = table.localBytes(ino);
  ASSERT_TRUE(old && noteOf(*old));
  const auto start = table.startWriting(ino, false);
  ASSERT_TRUE(start.copyFrom);
  const auto copy = dir / "copy";
  std::filesystem::copy_file(*start.copyFrom, copy);
  ASSERT_TRUE(table.opened(ino, copy, false));
  table.noteWritten(ino);  // opened and left as it was: nothing to note
  EXPECT_FALSE(noteOf(copy));
  table.markDirty(ino);
  table.noteWritten(ino);
  const auto note = noteOf(copy);
  ASSERT_TRUE(note);
  EXPECT_EQ(note->name, "a.txt");
  EXPECT_EQ(note->parent, "7");
  const auto closed = noteOf(*old);
  ASSERT_TRUE(closed);
  EXPECT_EQ(note->key, closed->key);
  EXPECT_GT(note->seq, closed->seq);

  const auto stands = table.writersNote(ino);
  ASSERT_TRUE(stands && *stands);
  table.markDirty(ino);  // written again through another descriptor
  EXPECT_FALSE(*stands);
  EXPECT_FALSE(noteOf(copy));
  EXPECT_EQ(noteOf(*old), closed);
  table.noteWritten(ino);
  EXPECT_TRUE(noteOf(copy));

  EXPECT_EQ(table.startRemove(jobs, "a.txt", false).error, 0);
  EXPECT_FALSE(noteOf(copy));
  EXPECT_TRUE(removed(*old));
  EXPECT_FALSE(table.closeWriter(ino));
  EXPECT_TRUE(removed(copy));
  EXPECT_FALSE(next());
}

// The last close keeps the note its flush wrote while that note still
// stands and says all there is; one taken back by a later write, or
// outdated by a rename, is written again. Either way the closed bytes are
// noted as they now are.
TEST_F(NodeTableTest, TheLastCloseNotesTheClosedBytesAsTheyAre) {
  const auto open = [&](const std::string& entry) {
    NodeTable::Ino ino = 0;
    EXPECT_EQ(table.newFile(jobs, entry, false, ino), 0);
    EXPECT_EQ(table.startWriting(ino, true).error, 0);
    const auto file = dir / ("open-" + entry);
    std::ofstream(file) << entry;
    EXPECT_TRUE(table.opened(ino, file, true));
    table.markDirty(ino);
    table.noteWritten(ino);
    EXPECT_TRUE(noteOf(file));
    return std::pair(ino, file);
  };

  const auto [kept, keptFile] = open("kept.txt");
  const auto flushed = noteOf(keptFile);
  ASSERT_TRUE(table.closeWriter(kept));
  EXPECT_EQ(noteOf(keptFile), flushed);

  const auto [taken, takenFile] = open("taken.txt");
  table.markDirty(taken);  // written after the flush: its note goes
  ASSERT_FALSE(noteOf(takenFile));
  ASSERT_TRUE(table.closeWriter(taken));
  const auto retaken = noteOf(takenFile);
  ASSERT_TRUE(retaken);
  EXPECT_EQ(retaken->name, "taken.txt");
  EXPECT_GT(retaken->seq, flushed->seq);

  const auto [moved, movedFile] = open("moved.txt");
  const auto before = noteOf(movedFile);
  ASSERT_EQ(table.startRename(jobs, "moved.txt", jobs, "renamed.txt", false).error, 0);
  ASSERT_TRUE(table.closeWriter(moved));
  const auto after = noteOf(movedFile);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->name, "renamed.txt");
  EXPECT_EQ(after->key, before->key);
  EXPECT_GT(after->seq, before->seq);
}

// A send loop waiting longer than a new file's moment is woken by its
// close: the file is not left until the loop's next look.
TEST_F(NodeTableTest, ANewFileWakesASendLoopThatWouldSleepPastItsMoment) {
  auto waited = std::async(std::launch::async, [&] {
    table.waitForWork(std::chrono::steady_clock::now() + std::chrono::hours(1),
                      [] { return false; });
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop waits by now
  written("a.txt", "bytes");
  const bool woken = waited.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!woken) table.wake();
  EXPECT_TRUE(woken);
}

// A writer that joins the open file after its writers' closes returned
// (their release still on its way) keeps the closed bytes first: a copy
// takes the note, and what the joining writer writes takes back nothing.
TEST_F(NodeTableTest, ClosedBytesStayNotedWhenAWriterJoinsBeforeTheRelease) {
  NodeTable::Ino ino = 0;
  ASSERT_EQ(table.newFile(jobs, "j.txt", false, ino), 0);
  ASSERT_EQ(table.startWriting(ino, true).error, 0);
  const auto open = dir / "open";
  std::ofstream(open) << "closed";
  ASSERT_TRUE(table.opened(ino, open, true));
  table.markDirty(ino);
  table.noteWritten(ino);  // close() returned; the release is not heard yet
  const auto join = table.startWriting(ino, false);
  ASSERT_EQ(join.open, open);
  ASSERT_TRUE(*table.writersNote(ino));
  const auto kept = dir / "kept";
  std::filesystem::copy_file(open, kept);
  table.keepClosed(ino, open, kept);
  EXPECT_FALSE(noteOf(open));
  ASSERT_TRUE(noteOf(kept));
  EXPECT_EQ(noteOf(kept)->name, "j.txt");
  table.markDirty(ino);  // the joining writer writes
  EXPECT_TRUE(noteOf(kept));
  EXPECT_FALSE(table.closeWriter(ino));
  EXPECT_TRUE(table.closeWriter(ino));
  EXPECT_EQ(table.localBytes(ino), open);
  EXPECT_TRUE(removed(kept));
}

// Of an earlier host's notes for one item (one key), the latest stands
// whatever order they are found in: its bytes, its removal, its rename.
TEST_F(NodeTableTest, TheLatestNoteOfAnItemStandsAtTheNextStart) {
  const auto stage = [&](const std::string& name) {
    const auto file = dir / name;
    std::ofstream(file) << name;
    return file;
  };
  const auto note = [](const std::string& name, const std::string& id, const std::string& key,
                       std::uint64_t seq) {
    DomainRegistry::UnsentNote made{name, "7", id, "", ""};
    made.key = key;
    made.seq = seq;
    if (!id.empty()) std::tie(made.atParent, made.atName) = std::pair("7", name);
    return made;
  };
  // Bytes closed twice.
  const auto first = stage("first");
  const auto second = stage("second");
  table.adoptUnsent(second, note("a.txt", "", "k1", 11));
  table.adoptUnsent(first, note("a.txt", "", "k1", 10));
  EXPECT_EQ(table.localBytes(*table.child(jobs, "a.txt")), second);
  EXPECT_TRUE(removed(first));
  // Bytes, then removed while being sent.
  auto gone = note("b.txt", "44", "k2", 21);
  gone.removed = true;
  DomainRegistry::writeChangeNote(dir.path(), gone);
  const auto unsentBytes = stage("b");
  table.adoptChange(gone);
  table.adoptUnsent(unsentBytes, note("b.txt", "44", "k2", 20));
  EXPECT_FALSE(table.child(jobs, "b.txt"));
  EXPECT_TRUE(removed(unsentBytes));
  // A new file saved over one not yet sent: of the two noted at one place,
  // the later stands.
  const auto saved = stage("saved");
  const auto over = stage("over");
  table.adoptUnsent(saved, note("e.txt", "", "k5", 41));
  table.adoptUnsent(over, note("e.txt", "", "k4", 40));
  EXPECT_EQ(table.localBytes(*table.child(jobs, "e.txt")), saved);
  EXPECT_TRUE(removed(over));
  // Renamed while the trov still had it under its old name.
  auto moved = note("d.txt", "45", "k3", 30);
  moved.atName = "c.txt";
  table.adoptChange(moved);
  EXPECT_TRUE(table.child(jobs, "d.txt"));

  std::map<std::string, NodeTable::Change> changes;
  while (const auto change = next()) {
    // A removal is binned only where the trov still holds the item.
    if (change->kind == Kind::find) {
      table.found(*change, trovItem(change->id, change->name, "7"), "", false);
      continue;
    }
    const bool bin = change->kind == Kind::bin;
    changes[bin ? change->id : change->name] = *change;
    table.finish(
        *change,
        bin ? nullptr : trovItem(change->id.empty() ? "50" : change->id, change->name, "7"), bin);
  }
  ASSERT_EQ(changes.size(), 4u) << testing::PrintToString(changes.size());
  EXPECT_EQ(changes["e.txt"].contents, saved);
  EXPECT_EQ(changes["a.txt"].kind, Kind::upload);
  EXPECT_EQ(changes["a.txt"].contents, second);
  EXPECT_FALSE(changes["a.txt"].mayAlreadyExist);
  EXPECT_EQ(changes["44"].kind, Kind::bin);
  EXPECT_EQ(changes["d.txt"].kind, Kind::rename);
  EXPECT_EQ(changes["d.txt"].id, "45");
  EXPECT_FALSE(changes["d.txt"].item);  // the trov is asked where it has it
}

// A name the trov still gives an item the table has removed (or moved
// away) is claimed for it until the trov has followed: a new file there
// waits, and so does a rename into it, so no name is ever numbered against
// the table's own item. Names swapped around wait for each other: the
// lowest goes first, under a numbered name, and takes its name after.
TEST_F(NodeTableTest, ANameTheTrovStillGivesALeavingItemWaitsForIt) {
  const auto first = written("a.txt", "first");
  const auto upload = next();
  ASSERT_TRUE(upload);
  table.firstSend(*upload, std::string(64, '1'));
  EXPECT_FALSE(table.startRemove(jobs, "a.txt", false).sync);
  NodeTable::Ino again = 0;
  ASSERT_EQ(table.newFile(jobs, "a.txt", false, again), 0);
  ASSERT_EQ(table.startWriting(again, true).error, 0);
  std::ofstream(dir / "again") << "again";
  ASSERT_TRUE(table.opened(again, dir / "again", true));
  ASSERT_TRUE(table.closeWriter(again));
  EXPECT_FALSE(next());  // the removed one's upload still runs
  table.finish(*upload, trovItem("41", "a.txt", "7"), false);
  const auto bin = next();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, Kind::bin);
  EXPECT_EQ(bin->id, "41");
  EXPECT_FALSE(next());  // and then its bin
  table.finish(*bin, nullptr, true);
  const auto created = next();
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ino, again);
  EXPECT_EQ(created->kind, Kind::upload);
  EXPECT_TRUE(created->id.empty());
  table.finish(*created, trovItem("42", "a.txt", "7"), false);
  EXPECT_FALSE(next());
  (void)first;

  // Swapped through a third name while both are sent, the trov numbering
  // a name it still has (as the service does).
  std::map<std::string, std::string> trov{{"42", "a.txt"}};
  const auto b = written("b.txt", "b");
  auto sent = next();
  ASSERT_TRUE(sent);
  table.finish(*sent, trovItem("43", "b.txt", "7"), false);
  trov["43"] = "b.txt";
  const auto rewrite = [&](const std::string& entry) {
    const auto ino = *table.child(jobs, entry);
    ASSERT_EQ(table.startWriting(ino, true).error, 0);
    std::ofstream(dir / ("new-" + entry)) << entry;
    ASSERT_TRUE(table.opened(ino, dir / ("new-" + entry), true));
    ASSERT_TRUE(table.closeWriter(ino));
  };
  rewrite("a.txt");
  rewrite("b.txt");
  std::vector<NodeTable::Change> running;
  while (auto change = next()) running.push_back(*change);  // both uploads
  ASSERT_EQ(running.size(), 2u);
  EXPECT_FALSE(table.startRename(jobs, "a.txt", jobs, "t", false).sync);
  EXPECT_FALSE(table.startRename(jobs, "b.txt", jobs, "a.txt", false).sync);
  EXPECT_FALSE(table.startRename(jobs, "t", jobs, "b.txt", false).sync);
  for (const auto& change : running)
    table.finish(change, trovItem(change.id, trov[change.id], "7"), false);
  for (int i = 0; i < 10; ++i) {
    const auto rename = next();
    if (!rename) break;
    ASSERT_EQ(rename->kind, Kind::rename);
    std::string given = rename->name;
    for (const auto& [id, name] : trov)
      if (id != rename->id && name == given) given = rename->name + " (2)";
    trov[rename->id] = given;
    table.finish(*rename, trovItem(rename->id, given, "7"), false);
  }
  EXPECT_EQ(trov, (std::map<std::string, std::string>{{"42", "b.txt"}, {"43", "a.txt"}}));
  EXPECT_EQ(table.idOf(*table.child(jobs, "a.txt")), "43");
  EXPECT_FALSE(next());
  (void)b;
}

// Three files rotated through a fourth name while one of them is a new
// file whose first upload's answer was lost: each wants the place the next
// still holds in the trov, a ring no change of which could start by itself.
// One goes first under a numbered name and takes its name back after, also
// while another change keeps failing and going again beside them (as after
// an outage): the ring is broken though something else can always start.
TEST_F(NodeTableTest, ARingOfWaitsThroughALostUploadIsBroken) {
  ModelTrov trov;
  // The lost one first: the ring's lowest node, which a ring of renames
  // alone would let go first.
  written("x3", "x3");
  const auto lost = next();
  ASSERT_TRUE(lost);
  table.firstSend(*lost, std::string(64, '3'));
  table.finish(*lost, nullptr, false, true);  // never landed, and no answer came
  for (const char* name : {"x1", "x2"}) {
    written(name, name);
    const auto sent = next();
    ASSERT_TRUE(sent);
    table.firstSend(*sent, std::string(64, name[1]));
    table.finish(*sent, trov.sent(*sent), false);
  }
  // New bytes of both on their way while the names go round: the trov
  // follows the renames only after.
  std::vector<NodeTable::Change> running;
  for (const char* name : {"x1", "x2"}) {
    const auto ino = *table.child(jobs, name);
    ASSERT_EQ(table.startWriting(ino, true).error, 0);
    std::ofstream(dir / ("new-" + std::string(name))) << "new " << name;
    ASSERT_TRUE(table.opened(ino, dir / ("new-" + std::string(name)), true));
    ASSERT_TRUE(table.closeWriter(ino));
    const auto sent = next();
    ASSERT_TRUE(sent);
    running.push_back(*sent);
  }
  for (const auto& [from, to] :
       {std::pair{"x1", ".x1.swp"}, {"x2", "x1"}, {"x3", "x2"}, {".x1.swp", "x3"}}) {
    const auto plan = table.startRename(jobs, from, jobs, to, false);
    ASSERT_EQ(plan.error, 0);
    ASSERT_FALSE(plan.sync);
  }
  for (const auto& change : running) table.finish(change, trov.sent(change), false);
  const auto x1 = table.idOf(*table.child(jobs, "x1"));
  const auto x3 = table.idOf(*table.child(jobs, "x3"));
  const auto beside = written("beside", "beside");
  const auto rotated = [&] {
    return trov.items.size() == 3 && trov.nameOf(x1) == "x1" && trov.nameOf(x3) == "x3" &&
           trov.nameOf(table.idOf(*table.child(jobs, "x2"))) == "x2";
  };
  // Beside, a change failing (each after a moment, as a call that cannot
  // reach the trov) and asked to go again, until the ring has gone round.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (int step = 0; step < 30 && std::chrono::steady_clock::now() < until;) {
    const auto change = next();
    if (!change) break;
    if (change->ino == beside) {
      const bool done = rotated();
      if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      table.finish(*change, done ? trovItem("90", "beside", "7") : nullptr, false);
      continue;
    }
    ++step;
    trov.carryOut(table, *change, std::string(64, 'n'), std::string(64, 'o'));
  }
  EXPECT_FALSE(next());
  ASSERT_EQ(trov.items.size(), 3u);
  EXPECT_EQ(trov.nameOf(x1), "x1");
  EXPECT_EQ(trov.nameOf(x3), "x3");
  EXPECT_EQ(trov.nameOf(table.idOf(*table.child(jobs, "x2"))), "x2");
}

// An earlier host's ring in a folder the table has not met: a folder noted
// to take a file's name, that file to take the name a new file's lost upload
// began at, and the new file the folder's. The new file waits for any of the
// earlier host's folders still to move (it cannot tell which is above it),
// so the folder going first under a numbered name does not end the ring: a
// member that went first and still waits lets another go next.
TEST_F(NodeTableTest, ARingThatFormsAgainAfterItsFirstGoesLetsAnotherGo) {
  ModelTrov trov;
  trov.items = {{"45", {"41", "b", true}}, {"54", {"41", "a"}}};
  trov.made = 60;
  DomainRegistry::UnsentNote folderNote{"a", "41", "45", "", "m1", "ka", 1};
  folderNote.folder = true;
  folderNote.atParent = "41";
  folderNote.atName = "b";
  table.adoptChange(folderNote);
  DomainRegistry::UnsentNote fileNote{"c", "41", "54", "", "m1", "kc", 2};
  fileNote.atParent = "41";
  fileNote.atName = "a";
  table.adoptChange(fileNote);
  const auto staged = dir / "staged-b";
  std::ofstream(staged) << "b";
  const std::string sha(64, 'b');
  DomainRegistry::UnsentNote newNote{"b", "41", "", "", "", "kb", 3};
  newNote.atParent = "41";
  newNote.atName = "c";
  newNote.sent = {sha};
  newNote.begun = {{sha, "Jobs/r/c", {"41", "7"}}};
  table.adoptUnsent(staged, newNote);

  int steps = 0;
  for (; steps < 40; ++steps) {
    const auto change = next();
    if (!change) break;
    trov.carryOut(table, *change, sha, sha);
  }
  EXPECT_LT(steps, 40);
  std::map<std::string, std::string> names;
  for (const auto& [id, at] : trov.items) names[at.name] = id;
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"a", "45"}, {"b", "60"}, {"c", "54"}}))
      << testing::PrintToString(logged);
}

// A folder's rename waits for the uploads under way below it: a wait on
// changes that end by themselves, which is not a ring, and names them.
TEST_F(NodeTableTest, AFoldersRenameWaitsForTheUploadsBelowItWithoutARing) {
  NodeTable::Ino project = 0;
  const auto sending = renamedOverUpload(project);
  auto soonest = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(table.nextChange(soonest));
  table.finish(sending, trovItem("20", "a", "8"), false);
  const auto renamed = next();
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->kind, Kind::rename);
  std::lock_guard lock(logMutex);
  EXPECT_TRUE(std::none_of(logged.begin(), logged.end(), [](const std::string& line) {
    return line.find("ring") != std::string::npos;
  })) << testing::PrintToString(logged);
}

// An upload whose answer was lost (the host died, or the answer never
// came) is looked for before its bytes go again: found with the bytes it
// sent, the item is the node's own and gets the newer bytes; landed under
// a numbered name beside it, that earlier one is binned and the name taken.
TEST_F(NodeTableTest, AnUploadWhoseAnswerWasLostIsFoundAsItsOwn) {
  const std::string older(64, 'o'), newer(64, 'n');
  DomainRegistry::UnsentNote note{"a.txt", "7", "", "", ""};
  note.key = "lost";
  note.seq = 5;
  note.atParent = "7";
  note.atName = "a.txt";
  note.sent = {older};
  const auto staged = dir / "newer";
  std::ofstream(staged) << "newer";
  table.adoptUnsent(staged, note);
  const auto look = next();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->kind, Kind::find);
  EXPECT_EQ(look->parentId, "7");
  EXPECT_EQ(look->name, "a.txt");
  table.found(*look, trovItem("60", "a.txt", "7"), older, false);
  const auto send = next();
  ASSERT_TRUE(send);
  EXPECT_EQ(send->kind, Kind::upload);
  EXPECT_EQ(send->id, "60");
  EXPECT_EQ(send->contents, staged);
  table.finish(*send, trovItem("60", "a.txt", "7"), false);
  EXPECT_FALSE(next());

  written("b.txt", "b");
  auto upload = next();
  ASSERT_TRUE(upload);
  table.firstSend(*upload, older);  // an attempt whose answer never came
  table.finish(*upload, nullptr, false);
  upload = next();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->kind, Kind::find);
  table.found(*upload, nullptr, "", false);  // not landed (yet)
  upload = next();
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->kind, Kind::upload);
  upload->sha256 = newer;
  table.firstSend(*upload, newer);
  table.finish(*upload, trovItem("61", "b (2).txt", "7"), false);  // the earlier one had landed
  const auto beside = next();
  ASSERT_TRUE(beside);
  EXPECT_EQ(beside->kind, Kind::find);
  EXPECT_EQ(beside->name, "b.txt");
  table.found(*beside, trovItem("62", "b.txt", "7"), older, false);
  const auto bin = next();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->kind, Kind::bin);
  EXPECT_EQ(bin->id, "62");
  EXPECT_FALSE(next());  // the rename waits for the bin
  table.finish(*bin, nullptr, true);
  const auto rename = next();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->id, "61");
  EXPECT_EQ(rename->name, "b.txt");
}

// A lost upload that found its name taken landed under a numbered name:
// looked for, that item is its own and takes the name; numbered bytes that
// are not its own stay where they are.
TEST_F(NodeTableTest, AnUploadWhoseAnswerWasLostIsFoundUnderANumberedName) {
  const std::string sent(64, 's'), other(64, 'x');
  written("c.txt", "c");
  auto upload = next();
  ASSERT_TRUE(upload);
  table.firstSend(*upload, sent);
  table.finish(*upload, nullptr, false);  // its answer never came
  const auto look = next();
  ASSERT_TRUE(look);
  ASSERT_EQ(look->kind, Kind::find);
  table.found(
      *look, nullptr, "", false,
      {{trovItem("70", "c (2).txt", "7"), other}, {trovItem("71", "c (3).txt", "7"), sent}});
  const auto rename = next();
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename->kind, Kind::rename);
  EXPECT_EQ(rename->id, "71");
  EXPECT_EQ(rename->name, "c.txt");
  table.finish(*rename, trovItem("71", "c.txt", "7"), false);
  // Its bytes go to that item, never as a new one; the other stays.
  for (auto change = next(); change; change = next()) {
    EXPECT_EQ(change->kind, Kind::upload);
    EXPECT_EQ(change->id, "71");
    table.finish(*change, trovItem("71", "c.txt", "7"), false);
  }
  EXPECT_FALSE(table.inoOf("70"));
}

// What an earlier host left noted is shown in its folder as soon as the
// table knows the folder, and sent by the table; of two files for one
// item, the newer bytes are kept.
TEST_F(NodeTableTest, WhatAnEarlierHostLeftIsShownInItsFolderAndSent) {
  const auto stage = [&](const std::string& name, const std::string& bytes) {
    const auto file = dir / name;
    std::ofstream(file) << bytes;
    return file;
  };
  const auto here = stage("here", "here");
  table.adoptUnsent(here, {"here.txt", "7", "", "", ""});
  const auto shown = table.child(jobs, "here.txt");
  ASSERT_TRUE(shown);
  EXPECT_EQ(table.localBytes(*shown), here);

  const auto older = stage("older", "older");
  const auto newer = stage("newer", "newer");
  std::filesystem::last_write_time(
      older, std::filesystem::last_write_time(newer) - std::chrono::seconds(10));
  table.adoptUnsent(newer, {"notes.txt", "7", "44", "", ""});
  table.adoptUnsent(older, {"notes.txt", "7", "44", "", ""});
  EXPECT_EQ(table.localBytes(*table.child(jobs, "notes.txt")), newer);
  EXPECT_TRUE(removed(older));

  const auto later = stage("later", "later");
  table.adoptUnsent(later, {"later.txt", "9", "", "", ""});
  table.adoptUnsent(stage("sent", "sent"), {"sent.txt", "10", "", "", ""});
  std::map<std::string, NodeTable::Change> changes;
  while (const auto change = next()) changes[change->name] = *change;
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_TRUE(changes["here.txt"].mayAlreadyExist);
  EXPECT_EQ(changes["notes.txt"].id, "44");
  EXPECT_EQ(changes["notes.txt"].contents, newer);
  EXPECT_FALSE(changes["notes.txt"].mayAlreadyExist);
  EXPECT_EQ(changes["later.txt"].parentId, "9");
  // Its folder met (listed, or made here): it shows there.
  const auto laterFolder = folder("9", "Later");
  EXPECT_EQ(table.localBytes(*table.child(laterFolder, "later.txt")), later);
  table.finish(changes["later.txt"], trovItem("60", "later.txt", "9"), false);
  EXPECT_TRUE(table.child(laterFolder, "later.txt"));
  EXPECT_FALSE(table.localBytes(*table.child(laterFolder, "later.txt")));
  // Sent before its folder is met, it still shows there, whatever that
  // folder's first listing (older than the upload) lacks.
  table.finish(changes["sent.txt"], trovItem("61", "sent.txt", "10"), false);
  const auto sentFolder = folder("10", "Sent");
  const auto sent = table.child(sentFolder, "sent.txt");
  ASSERT_TRUE(sent);
  EXPECT_EQ(table.idOf(*sent), "61");
}

// An earlier host's file sent before the table meets its folder shows in
// that folder once it does, even when the folder's first listing lacks it:
// a page the extension was sent ahead with a look of the table's own, older
// than the upload, is no fresher than that look.
TEST_F(NodeTableTest, AFileSentBeforeItsFolderIsMetShowsThereWhateverAnOlderPageSays) {
  DomainRegistry::UnsentNote note{"g.bin", "60", "", "", ""};
  note.key = "g";
  note.seq = 5;
  std::ofstream(dir / "g") << "g";
  table.adoptUnsent(dir / "g", note);
  const auto asOf = table.changesEnded();
  table.pagesSentAhead({"53", "60"}, asOf);  // a look in Jobs, before the upload ended
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->parentId, "60");
  table.finish(*upload, trovItem("70", "g.bin", "60"), false);
  EXPECT_FALSE(next());  // nothing more to do for it, yet it stays

  table.applyListing(jobs, {{"53", trovItem("53", "A", "7", true)}}, {{"A", "53"}});
  const auto a = *table.child(jobs, "A");
  bool wanted = false;
  std::string id;
  std::uint64_t listed = 0;
  ASSERT_EQ(table.listingWanted(a, wanted, id, listed), 0);
  table.applyListing(a, {{"60", trovItem("60", "sub", "53", true)}}, {{"sub", "60"}}, listed);
  const auto sub = *table.child(a, "sub");
  EXPECT_TRUE(table.child(sub, "g.bin"));
  ASSERT_EQ(table.listingWanted(sub, wanted, id, listed), 0);
  table.applyListing(sub, {}, {}, listed);  // the page sent ahead by the look
  EXPECT_TRUE(table.child(sub, "g.bin"));
  ASSERT_EQ(table.listingWanted(sub, wanted, id, listed), 0);
  EXPECT_TRUE(wanted);  // asked again next time
}

// A folder the trov bins after its parent's first page was sent ahead (with
// a listing of the parent's parent), and whose deletion the feed reports
// before the table meets it, is not shown when that page is handed out.
TEST_F(NodeTableTest, AnItemTheFeedDeletedIsNotShownFromAnOlderPage) {
  bool wanted = false;
  std::string id;
  std::uint64_t asOf = 0;
  ASSERT_EQ(table.listingWanted(jobs, wanted, id, asOf), 0);
  table.applyListing(jobs, {{"8", trovItem("8", "Project", "7", true)}}, {{"Project", "8"}}, asOf);
  const auto project = *table.child(jobs, "Project");

  NodeTable::FeedResult fed;
  table.applyDeleted("9", fed);  // not known to the table yet

  std::uint64_t listed = 0;
  ASSERT_EQ(table.listingWanted(project, wanted, id, listed), 0);
  const std::map<std::string, FileProviderItemPtr> page{{"9", trovItem("9", "Old", "8", true)},
                                                        {"10", trovItem("10", "kept.txt", "8")}};
  table.applyListing(project, page, {{"Old", "9"}, {"kept.txt", "10"}}, listed);
  EXPECT_FALSE(table.child(project, "Old"));
  EXPECT_TRUE(table.child(project, "kept.txt"));
  ASSERT_EQ(table.listingWanted(project, wanted, id, listed), 0);
  EXPECT_TRUE(wanted);  // asked again next time
}

// The feed's record of a folder read before the table's own move of it ended
// shows it where it was: the folder stays where the move put it. A later
// record (another computer moved it on) takes it from there, and a new file
// in it is still sent into it.
TEST_F(NodeTableTest, AFeedRecordOlderThanAMoveOfTheTablesOwnMovesNothingBack) {
  const auto project = folder("8", "Project");
  const auto done = folder("9", "Done");
  const auto read = table.changesEnded();  // the feed is read
  const auto move = table.startRename(jobs, "Project", done, "Project", false);
  ASSERT_TRUE(move.sync);
  table.renamed(move, trovItem("8", "Project", "9", true), false);
  written("a.txt", "bytes", project);

  NodeTable::FeedResult fed;
  table.applyUpdated(trovItem("8", "Project", "7", true), fed, read);
  EXPECT_EQ(table.child(done, "Project"), project);
  EXPECT_FALSE(table.child(jobs, "Project"));

  table.applyUpdated(trovItem("8", "Project", "10", true), fed, table.changesEnded());
  EXPECT_FALSE(table.child(done, "Project"));
  const auto upload = next();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->kind, Kind::upload);
  EXPECT_EQ(upload->parentId, "8");
  // Shown again where the listing of its new folder finds it, file and all.
  const auto other = folder("10", "Other");
  table.applyListing(other, {{"8", trovItem("8", "Project", "10", true)}}, {{"Project", "8"}});
  EXPECT_EQ(table.child(other, "Project"), project);
  EXPECT_TRUE(table.child(project, "a.txt"));
}

// A name the trov numbers is taken back once what held it has gone: what
// holds it is looked at, and an item of the table on its way elsewhere (as
// far as the table knew, not there any more) or nothing at all gives the
// name back; someone else's item keeps it. After a kill, a file whose
// upload's answer was lost holds the place that upload went to: a new file
// there waits until the lost one has been found and has moved on.
TEST_F(NodeTableTest, ANumberedNameIsTakenBackOnceItsHolderHasGone) {
  table.applyListing(jobs, {{"40", trovItem("40", "a", "7")}}, {{"a", "40"}});
  const auto plan = table.startRename(jobs, "a", jobs, "b", false);
  ASSERT_TRUE(plan.sync);
  table.renamed(plan, trovItem("40", "b (2)", "7"), false);  // a "b" the table never saw
  auto look = next();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->kind, Kind::find);
  EXPECT_EQ(look->name, "b");
  table.found(*look, nullptr, "", false);  // gone since
  const auto again = next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, Kind::rename);
  EXPECT_EQ(again->name, "b");
  table.finish(*again, trovItem("40", "b (2)", "7"), false);  // there again: someone else's
  look = next();
  ASSERT_TRUE(look);
  table.found(*look, trovItem("90", "b", "7"), "", false);
  EXPECT_FALSE(next());

  // A safe save over a file whose upload's answer was lost, noted by a host
  // that was then killed; the new bytes of the next save wait at its place.
  DomainRegistry::UnsentNote saved{"E.txt", "7", "", "", ""};
  saved.key = "saved";
  saved.seq = 10;
  saved.atParent = "7";
  saved.atName = "E.txt.tmp";
  saved.sent = {std::string(64, 's')};
  std::ofstream(dir / "saved") << "saved";
  table.adoptUnsent(dir / "saved", saved);
  DomainRegistry::UnsentNote next{"E.txt.tmp", "7", "", "", ""};
  next.key = "next";
  next.seq = 11;
  std::ofstream(dir / "next") << "next";
  table.adoptUnsent(dir / "next", next);
  std::vector<std::string> order;
  while (const auto change = this->next()) {
    order.push_back(change->name);
    if (change->kind == Kind::find)
      table.found(*change, trovItem("41", "E.txt.tmp", "7"), saved.sent[0], false);
    else
      table.finish(*change, trovItem(change->id.empty() ? "42" : change->id, change->name, "7"),
                   false);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"E.txt.tmp", "E.txt", "E.txt", "E.txt.tmp"}));
}

// An upload's answer shows the item elsewhere than the table had it (a
// rename of it carried out after its answer was lost): it goes back where
// its file is, and a new file at the place it holds waits only until then.
// One left under a numbered name beside another's item has no move to
// make, and nothing waits for it to leave.
TEST_F(NodeTableTest, AnItemTheTrovHoldsElsewhereGoesWhereItsFileIs) {
  table.applyListing(jobs, {{"40", trovItem("40", "a", "7")}}, {{"a", "40"}});
  const auto a = *table.child(jobs, "a");
  ASSERT_EQ(table.startWriting(a, true).error, 0);
  std::ofstream(dir / "new-a") << "new a";
  ASSERT_TRUE(table.opened(a, dir / "new-a", true));
  ASSERT_TRUE(table.closeWriter(a));
  const auto upload = next();
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->kind, Kind::upload);
  table.finish(*upload, trovItem("40", "c", "7"), false);
  const auto c = written("c", "c");
  auto change = next();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->kind, Kind::rename);
  EXPECT_EQ(change->id, "40");
  EXPECT_EQ(change->name, "a");
  EXPECT_FALSE(next());  // the new "c" waits for it to leave
  table.finish(*change, trovItem("40", "a", "7"), false);
  change = next();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->ino, c);
  EXPECT_EQ(change->kind, Kind::upload);
  EXPECT_EQ(change->name, "c");
  table.finish(*change, trovItem("42", "c", "7"), false);
  EXPECT_FALSE(next());

  // Renamed onto a name another's item holds: it stays numbered.
  const auto plan = table.startRename(jobs, "a", jobs, "b", false);
  ASSERT_TRUE(plan.sync);
  table.renamed(plan, trovItem("40", "b (2)", "7"), false);
  const auto look = next();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->kind, Kind::find);
  table.found(*look, trovItem("90", "b", "7"), "", false);
  EXPECT_FALSE(next());
  written("b (2)", "b2");
  change = next();
  ASSERT_TRUE(change);
  EXPECT_EQ(change->kind, Kind::upload);
  EXPECT_EQ(change->name, "b (2)");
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
  EXPECT_TRUE(removed(made));
}

// A new file saved over a file of the trov while its upload is held lets
// the upload go and goes on once it has ended. A folder renamed over a held
// upload below it is renamed in the table at once and in the trov once the
// upload has landed.
TEST_F(NodeTableSendingAtOnce, ARenameWaitingForAHeldUploadLetsItGo) {
  table.applyListing(jobs, {{"44", trovItem("44", "notes.txt", "7")}}, {{"notes.txt", "44"}});
  const auto unpacking = folder("8", ".unpacking");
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
  soonest = std::chrono::steady_clock::now();
  const auto upload = table.nextChange(soonest);
  ASSERT_TRUE(upload && upload->hold);
  const auto moved = table.startRename(jobs, ".unpacking", jobs, "Shoot", false);
  EXPECT_EQ(moved.error, 0);
  EXPECT_FALSE(moved.sync);  // answered at once, by the table...
  EXPECT_EQ(table.child(jobs, "Shoot"), unpacking);
  EXPECT_FALSE(upload->hold->lettingGo());
  EXPECT_FALSE(table.nextChange(soonest));
  table.finish(*upload, trovItem("45", "file.txt", "8"), false);
  next = table.nextChange(soonest);  // ...and by the trov once the upload has landed
  ASSERT_TRUE(next);
  EXPECT_EQ(next->kind, Kind::rename);
  EXPECT_EQ(next->name, "Shoot");
  auto shoot = trovItem("8", "Shoot", "7");
  shoot->type = ContentType::folder();
  table.finish(*next, shoot, false);
  EXPECT_FALSE(table.nextChange(soonest));
}

}  // namespace
}  // namespace trov
