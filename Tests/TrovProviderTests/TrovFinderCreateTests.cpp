/*
 * Exercises creating folders and files through the Finder extension against an in-memory trov
 * service, from the call that starts a write to the sync record, activity line and log notes it
 * leaves. Each test arranges the trov first, then starts the extension and drives it through a
 * FileProviderHost. A hook on the service looks at the sync record while a call is in progress, or
 * holds calls back to fill the slots. The last test runs a table of re-import cases and compares
 * the exact sequence of lookups made before the extension decides whether to write.
 */
#include <gtest/gtest.h>

#include <condition_variable>

#include "FinderRig.hpp"
#include "Support/Eventually.hpp"
#include "TrovCore/Transfer/FileHasher.hpp"

namespace trov {
namespace {

using test::FinderRig;
using Code = ProviderError::Code;
using Id = FileProviderItemIdentifier;

// The hook can run on a different thread from the test body, so everything it leaves in `seen` is
// read and written under `mutex`.
struct TrovFinderCreate : ::testing::Test, FinderRig {
  // What sync.json held while the service was asked `call`.
  std::vector<SyncOp> duringCall(const std::string& call) {
    std::lock_guard lock(mutex);
    // A call that was never made yields an empty list here, because operator[] inserts one, so the
    // caller's check on the size is what reports it.
    return seen[call];
  }
  // Records the sync operations at the moment a matching call reaches the service. The key is the
  // whole text of the call, so a second identical call replaces the first record.
  void watchSyncOn(const std::string& prefix) {
    // `prefix` is captured by value because the hook outlives this function's argument.
    trov->setHook([this, prefix](const std::string& call, std::stop_token) {
      if (call.rfind(prefix, 0) != 0) return;
      // The record is read before the lock is taken, so the mutex is held just for the store into
      // the map.
      auto now = sync();
      std::lock_guard lock(mutex);
      seen[call] = std::move(now);
    });
  }

  std::mutex mutex;
  std::map<std::string, std::vector<SyncOp>> seen;
};

TEST_F(TrovFinderCreate, AFolderIsMadeAsOneTrackedWrite) {
  const TrovItem year = trov->addFolder("Jobs/2024");
  // The hook has to be in place before the create runs, since the operation is gone from the
  // record once the write is done.
  watchSyncOn("createFolder");
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  const auto made = host.create(folderTemplate("Proofs", id(year.id)), std::nullopt);

  ASSERT_TRUE(made.item) << test::describe(made.error);
  EXPECT_EQ(trovItem(made.item).trov(), *trov->at("Jobs/2024/Proofs"));
  EXPECT_EQ(made.stillPending, FileProviderItemFields::none);
  EXPECT_FALSE(made.fetchAgain);
  // A folder has no bytes to send, so nothing is ever counted as completed.
  EXPECT_EQ(made.progress->completedUnitCount(), 0);

  const auto during = duringCall("createFolder Jobs/2024/Proofs");
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].id, "folder:Jobs/2024/Proofs");
  EXPECT_EQ(during[0].bytes, 0);
  // The operation seen during the call has been taken away again by the time the answer arrives.
  EXPECT_TRUE(sync().empty());

  const ActivityEntry line = activity().front();
  EXPECT_EQ(line.text, "Made the folder Proofs");
  EXPECT_EQ(line.kind, "folder");
  EXPECT_EQ(line.place, "Jobs \u203a 2024");
  // Without a group or a `many` text the line stands for itself and has nothing to be folded by,
  // unlike the lines for files sent.
  EXPECT_EQ(line.group, std::nullopt);
  EXPECT_EQ(line.many, std::nullopt);
  EXPECT_EQ(line.folder, "Jobs/2024");
}

TEST_F(TrovFinderCreate, AFolderRidesOutPassingFailuresOnceAndIsNoClashAfterwards) {
  trov->addFolder("Jobs");
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  const Id jobs = id(trov->at("Jobs")->id);

  // The read-back fails twice after the folder was made: made once, no clash.
  trov->failCall("item path Jobs/Proofs", TrovAPIError::server(503), 2);
  // Two failures and then a success fit within three tries. The folder already exists when the
  // read-back is repeated, so making it again would clash with itself; the single createFolder
  // call below shows that just the read-back is repeated.
  const auto made = host.create(folderTemplate("Proofs", jobs), std::nullopt);
  ASSERT_TRUE(made.item) << test::describe(made.error);
  EXPECT_EQ(trov->callsStartingWith("createFolder Jobs/Proofs").size(), 1u);
  EXPECT_TRUE(sync().empty());

  // Three failed read-backs fail the making with the service's own answer,
  // never as a clash with the folder the first try made.
  trov->failCall("item path Jobs/Lost", TrovAPIError::server(503), 3);
  // Three failures use up all the tries, so this create ends in an error even though createFolder
  // itself succeeded.
  const auto lost = host.create(folderTemplate("Lost", jobs), std::nullopt);
  ASSERT_TRUE(lost.error);
  EXPECT_EQ(lost.error->code(), static_cast<std::int64_t>(Code::serverUnreachable));
  EXPECT_EQ(trov->callsStartingWith("createFolder Jobs/Lost").size(), 1u);

  // A create that always fails is tried three times in all.
  trov->failCall("createFolder Jobs/Busy", TrovAPIError::server(503), 10);
  // Ten failures are more than the tries allowed, so the count of calls below is set by the retry
  // limit and not by the failures running out.
  const auto busy = host.create(folderTemplate("Busy", jobs), std::nullopt);
  EXPECT_TRUE(busy.error);
  EXPECT_EQ(trov->callsStartingWith("createFolder Jobs/Busy").size(), 3u);
}

TEST_F(TrovFinderCreate, AFileIsSentAndNotedByItsFolder) {
  trov->addFolder("Jobs");
  // This file takes the name that the second case wants, which forces the new one to become "a
  // (2).txt".
  trov->addFile("Jobs/a.txt", "someone else's");
  // The percent sign tests the `many` text, which is a format with %d in it: a literal percent
  // must be doubled there ("50%% done"), while the plain text and the group keep it single.
  trov->addFolder("50% done");
  const struct {
    std::string folder;  // empty: the top of the trov
    std::string name;
    // `path` is where the file ends up, which differs from folder and name when the name was
    // taken.
    std::string path, text, group, many;
  } cases[] = {
      {"", "a.txt", "a.txt", "Put a.txt in Example Films", "put:", "Put %d files in Example Films"},
      {"Jobs", "a.txt", "Jobs/a (2).txt", "Put a (2).txt in Jobs", "put:Jobs",
       "Put %d files in Jobs"},
      {"50% done", "b.txt", "50% done/b.txt", "Put b.txt in 50% done", "put:50% done",
       "Put %d files in 50%% done"},
  };
  watchSyncOn("begin");
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Id parent = c.folder.empty() ? Id::rootContainer() : id(trov->at(c.folder)->id);
    // The contents include the path, so each case sends bytes of its own; for the first case they
    // are "mine: a.txt".
    const auto made = host.create(fileTemplate(c.name, parent), local(c.name, "mine: " + c.path));
    ASSERT_TRUE(made.item) << test::describe(made.error);
    EXPECT_EQ(made.item->filename(), trov->at(c.path)->name);
    EXPECT_EQ(made.progress->fractionCompleted(), 1.0);

    // The newest activity line comes first, so the front one belongs to the create just made.
    const ActivityEntry line = activity().front();
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.kind, "put");
    EXPECT_EQ(line.group, c.group);
    EXPECT_EQ(line.many, c.many);
    EXPECT_EQ(line.folder, c.folder);
    EXPECT_EQ(line.place, ActivityEntry::placeOf(c.folder));
  }
  // The operation carried the wanted path and the file's size while it ran.
  const auto during = duringCall("begin a.txt");
  // The key holds the full path, so this is the upload to the top of the trov and not the one into
  // Jobs.
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].id, "upload:a.txt");
  // "mine: a.txt" is 6 + 5 = 11 bytes.
  EXPECT_EQ(during[0].bytes, 11);
  EXPECT_TRUE(sync().empty());
  const std::string clash = "a.txt was already in that folder, so this one went in as a (2).txt";
  // The renaming is told in two places, the extension's notes and the log, with the same words.
  EXPECT_TRUE(noted(clash));
  const auto messages = log->messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), clash), messages.end());
}

// Four uploads are held inside the service so that they keep all four slots, and a fifth create is
// then shown to be queued before it makes a single call.
TEST_F(TrovFinderCreate, TheFifthCreateWaitsForASlotBeforeAnything) {
  // These three are declared ahead of the extension and the host, so they are destroyed after
  // them; the hook refers to them for as long as calls may be held.
  std::mutex m;
  std::condition_variable opened;
  bool open = false;
  trov->setHook([&](const std::string& call, std::stop_token) {
    // Calls other than "begin" pass straight through, so the parent lookups and the later folder
    // are not held up.
    if (call.rfind("begin", 0) != 0) return;
    std::unique_lock lock(m);
    // The predicate covers a wake-up without cause as well as a call that arrives after `open` was
    // already set.
    opened.wait(lock, [&] { return open; });
  });
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  std::vector<test::FileProviderHost::Pending<test::FileProviderHost::ChangeAnswer>> running;
  for (int i = 0; i < 4; ++i) {
    // Different names keep the four uploads from clashing with each other.
    const std::string name = "f" + std::to_string(i) + ".txt";
    running.push_back(host.startCreate(fileTemplate(name, Id::rootContainer()), local(name, name)));
  }
  // Once all four have reached "begin", each is known to hold a slot; starting the fifth sooner
  // could let it get in ahead of one of them.
  ASSERT_TRUE(test::eventually([&] { return trov->callsStartingWith("begin").size() == 4; }));

  // A folder sends no contents, yet it waits as well: folders and files draw on the same slots.
  const auto fifth = host.startCreate(folderTemplate("Later", Id::rootContainer()), std::nullopt);
  // Seeing it in the queue first gives the next check its meaning; otherwise "not arrived" could
  // just mean that it had not got as far as asking for a slot.
  ASSERT_TRUE(test::eventually([&] { return slots->waiting() == 1; }));
  EXPECT_FALSE(fifth.arrived());
  // Each of the four has looked up its parent; the fifth has not even begun.
  EXPECT_EQ(trov->callsStartingWith("item 1").size(), 4u);

  {
    // The flag changes under the mutex, so a held call cannot check it, miss the change and then
    // sleep through the notification.
    std::lock_guard lock(m);
    open = true;
  }
  // Four calls may be waiting on the one condition, so all of them are woken.
  opened.notify_all();
  for (const auto& r : running) EXPECT_FALSE(r.wait().error);
  EXPECT_FALSE(fifth.wait().error);
  EXPECT_TRUE(trov->at("Later"));
  // Each permit comes back just after its completion.
  EXPECT_TRUE(test::eventually([&] { return slots->available() == 4; }));
}

TEST_F(TrovFinderCreate, WhatCannotBeCreated) {
  const TrovItem jobs = trov->addFolder("Jobs");
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  // The bin as a parent is refused from the identifier alone, which the empty list of item calls
  // below confirms.
  EXPECT_EQ(host.create(folderTemplate("X", Id::trashContainer()), std::nullopt).error,
            ProviderError::fileProvider(Code::noSuchItem));
  EXPECT_EQ(trov->callsStartingWith("item"), std::vector<std::string>{});

  // A link, or anything else that is not a folder, without contents.
  BasicFileProviderItem link = fileTemplate("shortcut", id(jobs.id));
  link.type = ContentType{"inode/symlink"};
  EXPECT_EQ(host.create(link, std::nullopt).error, ProviderError::fileProvider(Code::noSuchItem));
  // Here the parent is looked up, once, before the item is refused for having no contents.
  EXPECT_EQ(trov->callsStartingWith("item"),
            std::vector<std::string>{"item " + std::to_string(jobs.id)});
  EXPECT_TRUE(sync().empty());
  // Each permit comes back just after its completion.
  EXPECT_TRUE(test::eventually([&] { return slots->available() == 4; }));
}

// A re-created item after a re-import, in the folder Jobs (id 100), from a
// local a.txt of four bytes.
TEST_F(TrovFinderCreate, ReimportAsksAsLittleAsItCan) {
  using Arrange = std::function<void(test::ServingTrov&)>;
  // The hash of the same four bytes the local file holds, for bin entries that are to match it.
  const std::string mine = FileHasher::sha256("aaaa");
  const struct Case {
    const char* name;
    // Runs on a new trov that holds just Jobs (100), so new items are numbered from 101:
    // "Archive/a.txt" makes Archive 101 and the file 102, the old id its case asks for.
    Arrange arrange;
    Id oldIdentifier;
    bool folder;
    // The order is old id, then name within the parent, then the bin, stopping at the first answer
    // that settles it. The root's id is not looked up at all, and a service without the child
    // route is asked by path instead.
    std::vector<std::string> lookups;     // after the parent's
    std::optional<std::string> answered;  // the path handed back; none for an error
    std::optional<ProviderError> error;
    bool writes;  // whether the item is made in the trov
    // The note expected in the extension's log; an empty string means that none is checked.
    std::string line;
  } cases[] = {
      {"by its old id, elsewhere now",
       [](auto& t) { t.addFile("Archive/a.txt", "aaaa"); },
       Id("102"),
       false,
       {"item 102"},
       "Archive/a.txt",
       std::nullopt,
       false,
       "Jobs/a.txt is Archive/a.txt in the trov now; keeping the one file"},
      {"by name",
       [](auto& t) { t.addFile("Jobs/a.txt", "aaaa"); },
       Id("500"),
       false,
       {"item 500", "child 100 a.txt"},
       "Jobs/a.txt",
       std::nullopt,
       false,
       ""},
      {"its old id names a folder",
       [](auto& t) { t.addFolder("Other"); },
       Id("101"),
       false,
       {"item 101"},
       "Jobs/a.txt",
       std::nullopt,
       true,
       "putting Jobs/a.txt in the trov after a reimport: this computer has it and the trov does "
       "not"},
      {"in the bin with the same bytes",
       [mine](auto& t) {
         // Both the size 4 and the hash match the local "aaaa", so nothing is written and the
         // entry's id 77 is what comes back.
         t.putInBin("Jobs/a.txt", {77, false, 4, mine, "Jobs/a.txt", "sam"});
       },
       Id("500"),
       false,
       {"item 500", "child 100 a.txt", "binned Jobs/a.txt"},
       "Jobs/a.txt",
       std::nullopt,
       false,
       "Jobs/a.txt is in the trov's bin with the same bytes; leaving it deleted"},
      {"in the bin with other bytes",
       [mine](auto& t) {
         // The hash is the same as in the case above; the size of 9 against the local 4 is enough
         // to count as other bytes, so the file is written.
         t.putInBin("Jobs/a.txt", {77, false, 9, mine, "Jobs/a.txt", "sam"});
       },
       Id("500"),
       false,
       {"item 500", "child 100 a.txt", "binned Jobs/a.txt"},
       "Jobs/a.txt",
       std::nullopt,
       true,
       "putting Jobs/a.txt in the trov after a reimport: this computer has it and the trov does "
       "not"},
      {"no child lookup",
       [](auto& t) { t.setChildRoute(false); },
       Id("500"),
       false,
       {"item 500", "child 100 a.txt", "item path Jobs/a.txt", "binned Jobs/a.txt"},
       "Jobs/a.txt",
       std::nullopt,
       true,
       "putting Jobs/a.txt in the trov after a reimport: this computer has it and the trov does "
       "not"},
      {"the root's id",
       [](auto&) {},
       Id("1"),
       true,
       {"child 100 a.txt", "binned Jobs/a.txt"},
       "Jobs/a.txt",
       std::nullopt,
       true,
       "putting Jobs/a.txt in the trov after a reimport: this computer has it and the trov does "
       "not"},
      {"503 three times",
       [](auto& t) { t.failCall("item 500", TrovAPIError::server(503), 3); },
       Id("500"),
       false,
       {"item 500", "item 500", "item 500"},
       std::nullopt,
       ProviderError::fileProvider(Code::serverUnreachable, "The trov answered 503."),
       false,
       ""},
      {"403 at once",
       [](auto& t) { t.failCall("item 500", TrovAPIError::server(403)); },
       Id("500"),
       false,
       {"item 500"},
       std::nullopt,
       ProviderError::fileProvider(Code::notAuthenticated, "The trov answered 403."),
       false,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new trov for each case restarts the ids, and the tables above rely on Jobs being 100.
    trov = std::make_shared<test::ServingTrov>(1);
    const TrovItem jobs = trov->addFolder("Jobs");
    ASSERT_EQ(jobs.id, 100);
    c.arrange(*trov);
    // The clock is shared by all the cases, so the pauses made so far are counted and skipped
    // later.
    const auto pauses = time.sleeps().size();
    // Activity lines would otherwise carry over from the case before and spoil the count of lines
    // below.
    SharedActivity::clear(group);
    auto ext = start();
    test::FileProviderHost host(*ext, ext.get());
    BasicFileProviderItem again =
        c.folder ? folderTemplate("a.txt", id(100)) : fileTemplate("a.txt", id(100));
    // The host passes on the id the item had before the re-import, which may now name something
    // else or nothing.
    again.identifier = c.oldIdentifier;
    const auto made =
        host.create(again, c.folder ? std::nullopt : std::optional(local("a.txt", "aaaa")),
                    FileProviderCreateItemOptions::mayAlreadyExist);

    std::vector<std::string> lookups;
    for (const auto& call : trov->calls())
      if (call.rfind("item", 0) == 0 || call.rfind("child", 0) == 0 || call.rfind("binned", 0) == 0)
        lookups.push_back(call);
    // front() and begin() below need at least one entry.
    ASSERT_FALSE(lookups.empty());
    EXPECT_EQ(lookups.front(), "item 100");
    // The parent's lookup is common to all cases, so it is dropped before comparing with the
    // table.
    lookups.erase(lookups.begin());
    if (!c.writes) {
      EXPECT_EQ(lookups, c.lookups);
    } else {
      // The write reads the new item back afterwards.
      ASSERT_GE(lookups.size(), c.lookups.size());
      EXPECT_EQ(std::vector(lookups.begin(), lookups.begin() + c.lookups.size()), c.lookups);
    }
    // A folder is made by createFolder and a file starts with "begin", so one count shows for
    // either kind whether a write took place.
    EXPECT_EQ(trov->callsStartingWith(c.folder ? "createFolder" : "begin").size(),
              c.writes ? 1u : 0u);
    EXPECT_EQ(activity().size(), c.writes ? 1u : 0u);
    EXPECT_EQ(made.error, c.error);
    if (c.answered) {
      ASSERT_TRUE(made.item);
      EXPECT_EQ(trovItem(made.item).trov().path, *c.answered);
    }
    if (!c.line.empty()) {
      EXPECT_TRUE(noted(c.line)) << c.line;
    }
    if (std::string(c.name) == "503 three times") {
      const auto sleeps = time.sleeps();
      // Three tries have two pauses between them, 1 and then 3; there is none after the last try.
      EXPECT_EQ(std::vector(sleeps.begin() + pauses, sleeps.end()), (std::vector<double>{1, 3}));
    }
    if (std::string(c.name) == "in the bin with the same bytes") {
      const TrovItem left = trovItem(made.item).trov();
      // The answer is put together from the bin entry, with the parent 100 and the present time of
      // the test clock, since no such item is live in the trov.
      EXPECT_EQ(left,
                (TrovItem{77, "Jobs/a.txt", "a.txt", 100, false, 4,
                          std::chrono::duration<double>(time.now().time_since_epoch()).count(),
                          mine, "other"}));
      EXPECT_FALSE(trov->at("Jobs/a.txt"));
    }
  }
}

}  // namespace
}  // namespace trov
