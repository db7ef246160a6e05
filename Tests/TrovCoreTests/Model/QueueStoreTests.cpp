#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "Platform/Json.hpp"
#include "Platform/Problems.hpp"
#include "Support/AnotherUser.hpp"
#include "Support/Fixtures.hpp"
#include "Support/SampleJob.hpp"
#include "Support/ScopedBundleID.hpp"
#include "Support/SmallFileSystem.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/QueueStore.hpp"

namespace trov {
namespace {

namespace fs = std::filesystem;
using test::sampleDate;
using test::sampleJob;

class QueueStoreTest : public testing::Test {
 protected:
  test::TempDir dir;
  ManualClock clock{sampleDate(9, 45, 12) + std::chrono::milliseconds(600)};
  fs::path path = dir / "App/queue.json";
  QueueStore store{path, clock};

  std::string fileText() const { return readFile(path).value_or("<none>"); }
};

// The exact bytes of the saved sample job: compact, keys sorted at every
// level, "/" escaped, whole-second UTC dates.
constexpr const char* kSampleDocument =
    R"({"job":{"clientName":"Acme & Co","createdAt":"2025-03-03T09:30:00Z",)"
    R"("destination":"Clients\/Acme","entries":[{"addedAt":"2025-03-03T09:30:01Z","fileCount":2,)"
    R"("id":"22222222-2222-2222-2222-222222222222","isFolder":true,)"
    R"("localPath":"\/Volumes\/CARD\/Shoot","name":"Shoot","totalBytes":14,"volumeName":"CARD"}],)"
    R"("id":"11111111-1111-1111-1111-111111111111","ingest":{"drive":"CARD","emailMe":true,"id":7,)"
    R"("keepAwake":false,"leftOut":["MISC"],"reported":false,"startedAt":"2025-03-03T09:29:59Z",)"
    R"("volumePath":"\/Volumes\/CARD","volumeUUID":"0A1B"},"isPaused":false,"items":[)"
    R"({"alreadyThere":false,"attempts":1,"chunkSize":4,"doneChunks":[0,2],)"
    R"("entryID":"22222222-2222-2222-2222-222222222222","error":"The connection dropped.",)"
    R"("id":"33333333-3333-3333-3333-333333333333","localPath":"\/Volumes\/CARD\/Shoot\/a.jpg",)"
    R"("mtime":1700000000.25,"relativePath":"Shoot\/a.jpg","replace":false,)"
    R"("sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","size":10,)"
    R"("state":"uploading","uploadID":"up-1"},)"
    R"({"alreadyThere":true,"attempts":0,"doneChunks":[],)"
    R"("entryID":"22222222-2222-2222-2222-222222222222","finishedAt":"2025-03-03T09:31:05Z",)"
    R"("id":"44444444-4444-4444-4444-444444444444","localPath":"\/Volumes\/CARD\/Shoot\/b.jpg",)"
    R"("mtime":1700000001.0,"relativePath":"Shoot\/b.jpg","replace":false,"size":4,)"
    R"("state":"verified"}],"title":"Acme shoot"},"savedAt":"2025-03-03T09:45:12Z","version":1})";

TEST_F(QueueStoreTest, WritesTheExactForm) {
  store.save(sampleJob());
  EXPECT_EQ(fileText(), kSampleDocument);
}

TEST_F(QueueStoreTest, LoadsWhatItSavedPreparedForResume) {
  EXPECT_EQ(store.load(), std::nullopt);
  store.save(sampleJob());
  TransferJob expected = sampleJob();
  expected.items[0].state = ItemState::queued;  // was uploading; hash, upload and chunks kept
  EXPECT_EQ(store.load(), expected);
}

// JSON text with the keys of every object in descending order, slashes
// left plain: what another writer might make of the same document.
std::string dumpReversed(const Json& j) {
  if (j.is_array()) {
    std::string out = "[";
    for (const auto& element : j) out += (out.size() > 1 ? "," : "") + dumpReversed(element);
    return out + "]";
  }
  if (!j.is_object()) return j.dump();
  std::string out = "{";
  for (auto it = j.crbegin(); it != j.crend(); ++it) {
    if (out.size() > 1) out += ",";
    out += Json(it.key()).dump() + ":" + dumpReversed(it.value());
  }
  return out + "}";
}

TEST_F(QueueStoreTest, ReadsKeysInAnyOrderWithPlainSlashes) {
  const std::string text = dumpReversed(json::parse(kSampleDocument));
  ASSERT_EQ(text.rfind(R"({"version":1,"savedAt")", 0), 0u);
  ASSERT_EQ(text.find("\\/"), std::string::npos);
  dir.write("App/queue.json", text);
  TransferJob expected = sampleJob();
  expected.items[0].state = ItemState::queued;
  EXPECT_EQ(store.load(), expected);
}

TEST_F(QueueStoreTest, DocumentsThatLoad) {
  const std::pair<const char*, bool> rows[] = {
      {R"({"version":7,"savedAt":"2025-03-03T09:45:12Z"})", false},
      {R"({"version":1,"savedAt":"2025-03-03T09:45:12Z","job":null})", false},
      {R"({"version":1,"savedAt":"2025-03-03T09:45:12+10:00","extra":[1]})", false},
  };
  for (const auto& [text, hasJob] : rows) {
    test::TempDir other;
    other.write("queue.json", text);
    EXPECT_EQ(QueueStore(other / "queue.json").load().has_value(), hasJob) << text;
  }
}

TEST_F(QueueStoreTest, RefusesBadDocumentsAndLeavesThemAlone) {
  const std::string good = kSampleDocument;
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string bad[] = {
      "not json at all",
      "",
      good.substr(0, good.size() - 1),  // cut short
      replaced(R"(,"version":1)", ""),
      replaced(R"(,"savedAt":"2025-03-03T09:45:12Z")", ""),
      replaced(R"("attempts":0,)", ""),  // a record's required key
      replaced(R"("size":4)", R"("size":"4")"),
      replaced(R"("isPaused":false)", R"("isPaused":0)"),
      replaced(R"("state":"verified")", R"("state":"Verified")"),
      replaced(R"("state":"verified")", R"("state":"done")"),
      replaced("2025-03-03T09:30:00Z", "2025-03-03T09:30:00.500Z"),
      replaced("2025-03-03T09:30:00Z", "3 Mar 2025"),
      replaced("11111111-1111-1111-1111-111111111111", "11111111-1111-1111-1111-11111111111"),
      replaced("11111111-1111-1111-1111-111111111111", "not-a-uuid"),
      replaced(R"("size":4)", R"("size":1e400)"),
      replaced("2025-03-03T09:30:00Z", "0001-01-01T00:00:00Z"),
      good + std::string(1, '\0') + "trailing",
      "[]",
  };
  for (const auto& text : bad) {
    dir.write("App/queue.json", text);
    EXPECT_ANY_THROW(store.load()) << text;
    EXPECT_EQ(fileText(), text);
  }
}

TEST_F(QueueStoreTest, RepeatedIdsKeepEveryRecordUnderAFreshId) {
  const auto log = std::make_shared<MemoryLog>();
  const auto before = divertProblems(log);
  fs::create_directories(path.parent_path());
  fs::copy_file(test::fixture("queue/repeated-ids.json"), path);
  const auto loaded = store.load();
  ASSERT_TRUE(loaded);
  const auto names = [](const TransferJob& job) {
    std::vector<std::string> paths;
    std::set<Uuid> ids;
    for (const auto& item : job.items) {
      paths.push_back(item.relativePath);
      ids.insert(item.id);
    }
    EXPECT_EQ(ids.size(), job.items.size());
    std::set<Uuid> entryIDs;
    for (const auto& entry : job.entries) entryIDs.insert(entry.id);
    EXPECT_EQ(entryIDs.size(), job.entries.size());
    return std::pair{paths, job.entries.size()};
  };
  const auto expected =
      std::pair{std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}, std::size_t{2}};
  EXPECT_EQ(names(*loaded), expected);
  EXPECT_EQ(loaded->items[0].id.uuidString(), "33333333-3333-3333-3333-333333333333");

  // Nothing is dropped by the save that follows.
  store.save(*loaded);
  EXPECT_EQ(names(*QueueStore(path).load()), expected);
  divertProblems(before);
  const auto lines = log->messages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("The saved queue held two entries with the id "
                           "22222222-2222-2222-2222-222222222222; the second is kept as ",
                           0),
            0u);
  EXPECT_EQ(lines[1].rfind("The saved queue held two items with the id "
                           "33333333-3333-3333-3333-333333333333",
                           0),
            0u);
}

// A damaged queue.json that cannot be moved aside (its folder may not be
// written) stays as it is: nothing is written over it until it has gone
// aside, at the first save that can move it.
TEST_F(QueueStoreTest, ADamagedFileThatCannotBeMovedAsideIsNeverWrittenOver) {
  dir.write("App/queue.json", "{\"job\":{\"clientNa");
  ::chmod(path.c_str(), 0);
  QueueStore::Recovery found;
  {
    // Its folder may be looked in, not written to.
    const bool root = ::geteuid() == 0;
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(path.parent_path().c_str(), root ? 0755 : 0500);
    test::AsAnotherUser other;  // root may write anywhere
    found = store.recover();
    EXPECT_THROW(store.save(sampleJob()), FileError);
    EXPECT_THROW(store.save(std::nullopt), FileError);
  }
  ::chmod(path.parent_path().c_str(), 0700);
  EXPECT_FALSE(found.job);
  EXPECT_TRUE(found.setAside.empty());
  ASSERT_TRUE(found.failure);
  EXPECT_EQ(found.failure->code, EACCES);
  ASSERT_EQ(found.lines.size(), 1u);
  EXPECT_NE(found.lines[0].find("; cannot set " + path.string() + " aside as queue.json.damaged-"),
            std::string::npos)
      << found.lines[0];
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(fileText(), "{\"job\":{\"clientNa");

  store.save(sampleJob());
  EXPECT_EQ(fileText(), kSampleDocument);
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    if (entry.path() != path) aside.push_back(readFile(entry.path()).value_or("<unreadable>"));
  EXPECT_EQ(aside, std::vector<std::string>{"{\"job\":{\"clientNa"});
}

// Cut anywhere, a saved queue keeps every record that came whole before
// the cut and nothing of the one it cuts; a job's field the cut took (its
// title comes last) takes a new job's value.
TEST_F(QueueStoreTest, ACutShortQueueKeepsEveryRecordThatCameWhole) {
  TransferJob job = sampleJob();
  job.entries.push_back({test::sampleUuid(0x23), "/tmp/c.mov", "c.mov", false, 1, 3, std::nullopt,
                         sampleDate(9, 40, 0)});
  job.items.push_back(
      {test::sampleUuid(0x55), test::sampleUuid(0x23), "/tmp/c.mov", "c.mov", 3, 5});
  store.save(job);
  const std::string text = fileText();
  // Where each record ends in the text.
  auto ends = [&](const auto& records) {
    std::vector<std::size_t> out;
    for (const auto& record : records) {
      const std::string written = json::dump(encodeJson(record), true);
      const auto at = text.find(written);
      EXPECT_NE(at, std::string::npos) << written;
      out.push_back(at + written.size());
    }
    return out;
  };
  const auto entryEnds = ends(job.entries), itemEnds = ends(job.items);
  const auto titleEnd = text.find(R"("title":"Acme shoot")") + 20;
  // On a tmpfs where one can be mounted: a recovery flushes what it writes,
  // and on a disk each cut would cost a flush.
  const auto memory = test::SmallFileSystem::mount(1 << 20);
  const fs::path folder = memory ? memory->path() : dir / "cuts";
  fs::create_directories(folder);
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    SCOPED_TRACE(text.substr(0, cut));
    const TransferJob all = job.preparedForResume();
    TransferJob expected = all;
    expected.entries.clear();
    expected.items.clear();
    for (std::size_t i = 0; i < all.entries.size(); ++i)
      if (entryEnds[i] <= cut) expected.entries.push_back(all.entries[i]);
    for (std::size_t i = 0; i < all.items.size(); ++i)
      if (itemEnds[i] <= cut) expected.items.push_back(all.items[i]);
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    writeFileAtomically(folder / "queue.json", text.substr(0, cut));
    const auto found = QueueStore(folder / "queue.json", clock).recover();
    ASSERT_EQ(found.setAside.size(), 1u);
    EXPECT_EQ(readFile(found.setAside[0]), text.substr(0, cut));
    if (expected.entries.empty()) {
      EXPECT_FALSE(found.job);
      continue;
    }
    ASSERT_TRUE(found.job);
    EXPECT_EQ(found.job->entries, expected.entries);
    EXPECT_EQ(found.job->items, expected.items);
    EXPECT_EQ(found.job->destination, job.destination);
    EXPECT_EQ(found.job->title, cut < titleEnd ? "Shoot" : job.title);
    EXPECT_EQ(QueueStore(folder / "queue.json", clock).load(), found.job);
  }
}

// A start stopped between setting a damaged file aside and putting what
// was kept in its place (a power cut) leaves it beside itself already: the
// next start sets it aside no second time.
TEST_F(QueueStoreTest, ADamagedFileAlreadyBesideItselfIsNotSetAsideAgain) {
  const fs::path fixture = test::fixture("queue/damaged/unknown-state-with-journal");
  fs::create_directories(path.parent_path());
  fs::copy_file(fixture / "queue.json", path);
  fs::copy_file(fixture / "queue.journal", store.journalPath());
  const std::vector<fs::path> aside = {dir / "App/queue.json.damaged-20250303T094000Z",
                                       dir / "App/queue.journal.damaged-20250303T094000Z"};
  fs::create_hard_link(path, aside[0]);
  fs::create_hard_link(store.journalPath(), aside[1]);
  const auto found = store.recover();
  EXPECT_EQ(found.setAside, aside);
  ASSERT_TRUE(found.job);
  EXPECT_EQ(found.job->items.size(), 5u);
  std::set<fs::path> names;
  for (const auto& entry : fs::directory_iterator(path.parent_path())) names.insert(entry.path());
  EXPECT_EQ(names, (std::set<fs::path>{path, aside[0], aside[1]}));
  EXPECT_EQ(readFile(aside[0]), readFile(fixture / "queue.json"));
  EXPECT_EQ(readFile(aside[1]), readFile(fixture / "queue.journal"));
  EXPECT_EQ(store.load(), found.job);
}

TEST_F(QueueStoreTest, DatesLoseTheirFractionOfASecond) {
  TransferJob job = sampleJob();
  job.createdAt = sampleDate(9, 30, 0) + std::chrono::milliseconds(750);
  store.save(job);
  EXPECT_EQ(store.load()->createdAt, sampleDate(9, 30, 0));
}

TEST_F(QueueStoreTest, SavingNoJobRemovesTheFile) {
  store.save(std::nullopt);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(path));
  store.save(sampleJob());
  ASSERT_TRUE(fs::exists(path));
  store.save(std::nullopt);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(store.load(), std::nullopt);
}

TEST_F(QueueStoreTest, CreatesItsFolderAndKeepsTheDefaultMode) {
  QueueStore deep(dir / "a/b/c/queue.json", clock);
  deep.save(sampleJob());
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(test::modeOf(dir / "a/b/c/queue.json"), 0666u & ~mask);
}

TEST_F(QueueStoreTest, AFailedSaveLeavesThePreviousDocument) {
  store.save(sampleJob());
  const std::string before = fileText();

  TransferJob notFinite = sampleJob();
  notFinite.items[0].mtime = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(store.save(notFinite), JsonEncodeError);
  EXPECT_EQ(fileText(), before);

  TransferJob notText = sampleJob();
  notText.items[0].localPath = "/home/me/caf\xE9.jpg";  // Latin-1 bytes in a file name
  EXPECT_THROW(store.save(notText), JsonEncodeError);
  EXPECT_EQ(fileText(), before);

  // A folder that cannot be written to (permissions do not bind root).
  if (::geteuid() != 0) {
    ::chmod(path.parent_path().c_str(), 0500);
    EXPECT_THROW(store.save(sampleJob()), FileError);
    ::chmod(path.parent_path().c_str(), 0700);
    EXPECT_EQ(fileText(), before);
  }
  EXPECT_EQ(fs::directory_iterator(path.parent_path())->path(), path);  // no temporary left
}

// The sample job after a round of changes: a title, one item further on,
// one gone, one entry with an item added.
struct Changed {
  TransferJob job = sampleJob();
  QueueStore::Changes changes;

  Changed() {
    job.title = "Acme, day two";
    job.items[0].doneChunks = {0, 2, 1};
    job.items[0].state = ItemState::checking;
    const TransferEntry entry{test::sampleUuid(0x55), "/tmp/c.mov",        "c.mov", false, 1, 3,
                              std::nullopt,           sampleDate(9, 40, 0)};
    TransferItem added{test::sampleUuid(0x66), entry.id, "/tmp/c.mov", "c.mov", 3, 5};
    job.entries.push_back(entry);
    job.items.erase(job.items.begin() + 1);
    job.items.push_back(added);
    changes = {.header = job,
               .entries = {entry},
               .items = {job.items[0], added},
               .removedItems = {test::sampleUuid(0x44)}};
  }
};

TEST_F(QueueStoreTest, ChangesGoToTheJournalBesideTheQueueAndLoadReplaysThem) {
  store.save(sampleJob());
  const std::string before = fileText();
  const Changed changed;
  store.save(changed.changes);
  EXPECT_EQ(fileText(), before);  // queue.json untouched
  EXPECT_TRUE(fs::exists(store.journalPath()));
  EXPECT_EQ(QueueStore(path, clock).load(), changed.job.preparedForResume());
  EXPECT_EQ(store.load(), changed.job.preparedForResume());

  // A line a crash cut short ends the replay; what came before it stands.
  appendLine(store.journalPath(), R"({"item":{"alreadyThere":fal)");
  ::truncate(store.journalPath().c_str(),
             static_cast<off_t>(fs::file_size(store.journalPath())) - 1);
  EXPECT_EQ(QueueStore(path, clock).load(), changed.job.preparedForResume());

  // Nothing is appended to what is left at the end, a crash's piece or
  // garbage: the next save writes everything.
  for (const char* end : {R"({"item":{"alreadyThere":fal)", "\x01garbage"}) {
    store.save(changed.job);
    store.save(QueueStore::Changes{.items = {changed.job.items[0]}});
    std::ofstream(store.journalPath(), std::ios::app) << end;
    QueueStore next(path, clock);
    TransferJob later = *next.load();
    later.items[0].attempts = 9;
    next.save(QueueStore::Changes{.items = {later.items[0]}});
    EXPECT_EQ(QueueStore(path, clock).load(), later) << end;
  }
}

TEST_F(QueueStoreTest, AWholeWriteFoldsTheJournalIntoTheOneForm) {
  store.save(sampleJob());
  const Changed changed;
  store.save(changed.changes);
  const fs::path leftOver = dir / "journal.copy";
  fs::copy_file(store.journalPath(), leftOver);
  store.save(QueueStore::Changes{}, /*whole=*/true);
  EXPECT_FALSE(fs::exists(store.journalPath()));
  // Byte for byte what saving the changed job whole writes.
  QueueStore other(dir / "Other/queue.json", clock);
  other.save(changed.job);
  EXPECT_EQ(fileText(), readFile(dir / "Other/queue.json"));
  // A crash between writing queue.json and removing the journal: the
  // journal's lines are all in queue.json, so replaying them changes nothing.
  fs::copy_file(leftOver, store.journalPath());
  EXPECT_EQ(QueueStore(path, clock).load(), changed.job.preparedForResume());
}

TEST_F(QueueStoreTest, TheJournalIsFoldedOnceItIsAsLargeAsTheQueue) {
  TransferJob job = sampleJob();
  store.save(job);
  int rewrites = 0;
  std::uintmax_t largestJournal = 0;
  for (int round = 0; round < 1000; ++round) {
    job.items[0].attempts = round;
    const auto text = fileText();
    store.save(QueueStore::Changes{.items = {job.items[0]}});
    rewrites += fileText() != text;
    if (fs::exists(store.journalPath()))
      largestJournal = std::max(largestJournal, fs::file_size(store.journalPath()));
  }
  EXPECT_GE(rewrites, 1);
  EXPECT_LE(rewrites, 4);  // each change costs its line; a fold now and then
  EXPECT_LE(largestJournal, 256u * 1024 + 1024);
  EXPECT_EQ(QueueStore(path, clock).load(), job.preparedForResume());
}

TEST_F(QueueStoreTest, ANewJobOrNoJobReplacesTheJournalToo) {
  store.save(sampleJob());
  store.save(Changed().changes);
  TransferJob fresh{
      .id = test::sampleUuid(0x77), .title = "New", .createdAt = sampleDate(10, 0, 0)};
  store.save(QueueStore::Changes{.fresh = true, .header = fresh});
  EXPECT_FALSE(fs::exists(store.journalPath()));
  EXPECT_EQ(QueueStore(path, clock).load(), fresh);
  store.save(QueueStore::Changes{.items = {sampleJob().items[1]}});
  store.save(QueueStore::Changes{.cleared = true});
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(store.journalPath()));
  EXPECT_EQ(QueueStore(path, clock).load(), std::nullopt);
}

// Items are written without building their JSON; whole or as journal lines
// they must read exactly as the JSON library writes them.
TEST_F(QueueStoreTest, ItemsOfEveryShapeAreWrittenAsTheLibraryWritesThem) {
  TransferJob job = sampleJob();
  TransferItem bare{.id = test::sampleUuid(0x51), .entryID = test::sampleUuid(0x22)};
  TransferItem full = job.items[0];
  full.id = test::sampleUuid(0x52);
  full.localPath = "/home/ana/Caf\u00e9 \u2713/\"quoted\" back\\slash\x7f";
  full.relativePath = "Shoot/\t tab\n line\x01";
  full.error = "No \"room\" on C:\\ / D:";
  full.finishedAt = sampleDate(9, 31, 5);
  full.alreadyThere = full.replace = true;
  full.size = std::numeric_limits<std::int64_t>::max();
  full.attempts = -3;
  full.doneChunks = {7, 0, 7, -1};
  job.items = {bare};
  for (const double mtime : {0.0, -1.5, 1700000000.0, 1700000000.123456, 1e20, 5e-324, 0.1}) {
    full.mtime = mtime;
    full.id = Uuid::random();
    job.items.push_back(full);
  }
  store.save(job);
  EXPECT_EQ(
      fileText(),
      json::dump(encodeJson(QueueStore::Document{.version = 1, .job = job, .savedAt = clock.now()}),
                 true));
  store.save(QueueStore::Changes{.items = {bare, full}});
  std::string journal = "{\"item\":" + json::dump(encodeJson(bare), true) +
                        "}\n{\"item\":" + json::dump(encodeJson(full), true) + "}\n";
  EXPECT_EQ(readFile(store.journalPath()), journal);
  // Dates at the ends of what the clock holds, before 1970, and with a
  // fraction of a second the written form drops.
  using namespace std::chrono;
  for (const Date date : {Date::min(), Date::max(), Date{}, Date{} - 1ns,
                          Date{sys_days{year{1999} / December / 31} + 23h + 59min + 59s + 999ms}}) {
    TransferItem finished = bare;
    finished.finishedAt = date;
    store.save(QueueStore::Changes{.items = {finished}});
    journal += "{\"item\":" + json::dump(encodeJson(finished), true) + "}\n";
    EXPECT_EQ(readFile(store.journalPath()), journal);
  }
  store.save(QueueStore::Changes{.items = {bare}});
  EXPECT_EQ(QueueStore(path, clock).load(), job.preparedForResume());

  // A name that is not UTF-8 cannot be written, as before.
  full.localPath = "/home/ana/\xff";
  EXPECT_THROW(store.save(QueueStore::Changes{.items = {full}}), JsonEncodeError);
}

TEST(QueueStoreLocation, LivesInTheBuildsOwnFolder) {
  test::TempDir dir;
  const Folders folders = Folders::under(dir.path());
  {
    test::ScopedBundleID bundle("example.trov.mac");
    dir.write("data/Trov Transfer/queue.json", "{}");
    EXPECT_EQ(QueueStore::defaultPath(folders), dir / "data/Trov/queue.json");
    EXPECT_TRUE(fs::exists(dir / "data/Trov/queue.json"));  // carried over
  }
  test::ScopedBundleID beta("example.trov.mac.beta");
  EXPECT_EQ(QueueStore::defaultPath(folders), dir / "data/Trov (example.trov.mac.beta)/queue.json");
}

}  // namespace
}  // namespace trov
