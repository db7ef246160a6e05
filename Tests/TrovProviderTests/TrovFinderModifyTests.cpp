/*
 * Checks how the Finder extension carries out changes to items the trov already has: renames,
 * moves, new contents and fields the service does not keep. The fixture builds the item as the
 * file manager would hold it after the change, and the host passes it on with the set of fields
 * that changed. A hook on the service collects the sync operations present during its calls, which
 * shows what was recorded and in what order. The tests then compare the answer, the activity line
 * and the calls made, including the cases in which nothing may be written.
 */
#include <gtest/gtest.h>

#include "FinderRig.hpp"

namespace trov {
namespace {

using test::FinderRig;
using Code = ProviderError::Code;
using Id = FileProviderItemIdentifier;
using Fields = FileProviderItemFields;

// `opsSeen` is filled from the service hook and read by the test body, so both go through `mutex`.
struct TrovFinderModify : ::testing::Test, FinderRig {
  std::mutex mutex;
  std::vector<std::string> opsSeen;  // sync operations present at any call, in order

  // Adds each operation id once, at the first call that finds it in the record. An operation
  // usually spans several calls, so repeats are dropped to leave the plain order of writes.
  void watchSync() {
    trov->setHook([this](const std::string&, std::stop_token) {
      for (const auto& op : sync()) {
        std::lock_guard lock(mutex);
        if (std::find(opsSeen.begin(), opsSeen.end(), op.id) == opsSeen.end())
          opsSeen.push_back(op.id);
      }
    });
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return opsSeen;
  }
  // The item as the file manager holds it after the person's change.
  BasicFileProviderItem changed(const TrovItem& item, std::optional<std::string> name,
                                std::optional<std::string> parentPath) {
    // The item's own parent is dereferenced here, so this cannot be used for an item without one.
    BasicFileProviderItem t = fileTemplate(name.value_or(item.name), id(*item.parent));
    t.identifier = id(item.id);
    // Three cases are told apart: no path keeps the parent, an empty path means the top of the
    // trov, and anything else must name a folder that exists.
    if (parentPath)
      t.parent = parentPath->empty() ? Id::rootContainer() : id(trov->at(*parentPath)->id);
    return t;
  }
};

TEST_F(TrovFinderModify, RenamesAndMovesAsOneTrackedWrite) {
  const struct {
    const char* name;
    std::string path;
    // An empty optional means that the change leaves that part alone, and its field is then not
    // passed as changed either.
    std::optional<std::string> newName, into;
    // `op` names the path from before the change, while `text` and `after` show the name the item
    // ended up with, such as "c (2).txt" when c.txt was taken.
    std::string after, op, text, place;
    std::optional<std::string> group, many;
    std::string folder;
  } cases[] = {
      {"rename", "Jobs/a.txt", "b.txt", std::nullopt, "Jobs/b.txt", "rename:Jobs/a.txt",
       "Renamed a file to b.txt", "Jobs", std::nullopt, std::nullopt, "Jobs"},
      {"rename onto a taken name", "Jobs/a.txt", "c.txt", std::nullopt, "Jobs/c (2).txt",
       "rename:Jobs/a.txt", "Renamed a file to c (2).txt", "Jobs", std::nullopt, std::nullopt,
       "Jobs"},
      {"move a folder", "Jobs/2024/Proofs", std::nullopt, "Archive", "Archive/Proofs",
       "move:Jobs/2024/Proofs", "Moved Proofs", "into Archive", "move:Archive", "Moved %d folders",
       "Archive"},
      {"move and rename", "Jobs/a.txt", "z.txt", "Archive", "Archive/z.txt", "move:Jobs/a.txt",
       "Moved a.txt", "into Archive", "move:Archive", "Moved %d files", "Archive"},
      {"move to where it is", "Jobs/a.txt", std::nullopt, "Jobs", "Jobs/a.txt", "rename:Jobs/a.txt",
       "Renamed a file to a.txt", "Jobs", std::nullopt, std::nullopt, "Jobs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trov = std::make_shared<test::ServingTrov>(1);
    trov->addFile("Jobs/a.txt", "a");
    trov->addFile("Jobs/c.txt", "c");
    trov->addFolder("Jobs/2024/Proofs");
    trov->addFolder("Archive");
    {
      // The operations of the case before are dropped, so that the list compared below belongs to
      // this case.
      std::lock_guard lock(mutex);
      opsSeen.clear();
    }
    SharedActivity::clear(group);
    // The trov was replaced above, so the hook has to be set again on the new one.
    watchSync();
    auto ext = start();
    test::FileProviderHost host(*ext, ext.get());
    // A copy taken before the change, since the path may no longer lead to the item afterwards.
    const TrovItem before = *trov->at(c.path);
    // tagData goes along in all cases, to show that it is handed back as pending even when the
    // rest was written.
    Fields fields = Fields::tagData;
    if (c.newName) fields = fields | Fields::filename;
    if (c.into) fields = fields | Fields::parentItemIdentifier;

    const auto answer = host.modify(changed(before, c.newName, c.into), fields, std::nullopt);
    ASSERT_TRUE(answer.item) << test::describe(answer.error);
    EXPECT_EQ(trovItem(answer.item).trov().path, c.after);
    // The item keeps its id through a rename or a move; it is not made anew.
    EXPECT_EQ(trovItem(answer.item).trov().id, before.id);
    EXPECT_EQ(answer.stillPending, Fields::tagData);
    // One operation is expected even when name and parent change together: "move and rename" is
    // recorded as a move alone. A move to the folder the item is already in counts as a rename.
    EXPECT_EQ(seen(), std::vector<std::string>{c.op});
    EXPECT_TRUE(sync().empty());
    const ActivityEntry line = activity().front();
    EXPECT_EQ(line.text, c.text);
    // The kind is the part of the operation id before the colon, so "move:Jobs/a.txt" gives
    // "move".
    EXPECT_EQ(line.kind, c.op.substr(0, c.op.find(':')));
    EXPECT_EQ(line.place, c.place);
    EXPECT_EQ(line.group, c.group);
    EXPECT_EQ(line.many, c.many);
    EXPECT_EQ(line.folder, c.folder);
  }
}

TEST_F(TrovFinderModify, NewContentsAreSentToWhereTheItemIsNow) {
  const TrovItem report = trov->addFile("Jobs/report.pdf", "old");
  const TrovItem notes = trov->addFile("Jobs/notes.txt", "old");
  watchSync();
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());

  const auto saved = host.modify(changed(report, std::nullopt, std::nullopt), Fields::contents,
                                 local("report.pdf", "new contents"));
  ASSERT_TRUE(saved.item) << test::describe(saved.error);
  EXPECT_EQ(trovItem(saved.item).trov(), *trov->at("Jobs/report.pdf"));
  // "new contents" is 12 bytes, against 3 for the old ones.
  EXPECT_EQ(trovItem(saved.item).trov().size, 12);
  EXPECT_EQ(saved.stillPending, Fields::none);
  EXPECT_EQ(saved.progress->fractionCompleted(), 1.0);
  // The upload is marked as a replacement, so it goes to the same path instead of becoming a
  // second file beside it.
  EXPECT_EQ(trov->callsStartingWith("begin"),
            std::vector<std::string>{"begin Jobs/report.pdf replace"});
  EXPECT_EQ(activity().front().text, "Saved report.pdf");
  EXPECT_EQ(activity().front().kind, "put");
  EXPECT_EQ(activity().front().folder, "Jobs");

  const auto both = host.modify(changed(notes, "read me.txt", std::nullopt),
                                Fields::contents | Fields::filename, local("notes.txt", "newer"));
  ASSERT_TRUE(both.item) << test::describe(both.error);
  EXPECT_EQ(trovItem(both.item).trov().path, "Jobs/read me.txt");
  // The list covers both changes. For the second the rename comes first, so the upload already
  // goes to the new name; the other way round it would be recorded under notes.txt.
  EXPECT_EQ(seen(), (std::vector<std::string>{"upload:Jobs/report.pdf", "rename:Jobs/notes.txt",
                                              "upload:Jobs/read me.txt"}));
  // Newest first: the save is on top of the rename that came before it.
  EXPECT_EQ(activity()[0].text, "Saved read me.txt");
  EXPECT_EQ(activity()[1].text, "Renamed a file to read me.txt");
}

TEST_F(TrovFinderModify, AnItemTheTrovLostIsSentAgainOnlyWithNewContents) {
  const TrovItem jobs = trov->addFolder("Jobs");
  // An item the caller still knows but the trov never had, so a lookup of 555 finds nothing.
  const TrovItem lost{555, "Jobs/cut.txt", "cut.txt", jobs.id, false, 3, std::nullopt, "", "other"};
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());

  const auto dropped =
      host.modify(changed(lost, "new.txt", std::nullopt), Fields::filename, std::nullopt);
  // A new name alone has nothing to be applied to, so the change is dropped with an error and no
  // rename is tried.
  EXPECT_EQ(dropped.error, ProviderError::fileProvider(Code::noSuchItem));
  // The log has the short sentence, while the extension's own notes add the reason after a colon.
  EXPECT_EQ(log->messages().back(), "dropping a change to something the trov has not got any more");
  EXPECT_TRUE(
      noted("dropping a change to something the trov has not got any more: it was binned or moved "
            "before the change arrived"));
  EXPECT_EQ(trov->callsStartingWith("rename"), std::vector<std::string>{});
  EXPECT_TRUE(sync().empty());

  // With contents at hand the file can be made again under its old name and parent, so the change
  // is not lost.
  const auto again = host.modify(changed(lost, std::nullopt, std::nullopt),
                                 Fields::contents | Fields::lastUsedDate, local("cut.txt", "abc"));
  ASSERT_TRUE(again.item) << test::describe(again.error);
  EXPECT_EQ(trovItem(again.item).trov(), *trov->at("Jobs/cut.txt"));
  // The file is a new item to the trov, so the caller has to take over a new id.
  EXPECT_NE(trovItem(again.item).trov().id, lost.id);
  EXPECT_EQ(again.stillPending, Fields::none);
  EXPECT_TRUE(noted(
      "putting Jobs/cut.txt in the trov: it is not there any more and this computer has a changed "
      "copy"));
  EXPECT_EQ(activity().front().text, "Put cut.txt in Jobs");
  // Unlike an ordinary create in Jobs, which carries the group "put:Jobs", this line has no group
  // to be folded by.
  EXPECT_EQ(activity().front().group, std::nullopt);
}

TEST_F(TrovFinderModify, WhatIsNotWritten) {
  const TrovItem file = trov->addFile("Jobs/a.txt", "a");
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());

  // Only what the service does not keep: read once, handed back.
  const auto tags = host.modify(changed(file, std::nullopt, std::nullopt),
                                Fields::tagData | Fields::lastUsedDate, std::nullopt);
  ASSERT_TRUE(tags.item);
  // The item comes back just as the trov has it, since none of the changed fields could be stored.
  EXPECT_EQ(trovItem(tags.item).trov(), file);
  EXPECT_EQ(tags.stillPending, Fields::tagData | Fields::lastUsedDate);
  EXPECT_EQ(trov->callsStartingWith("item"),
            std::vector<std::string>{"item " + std::to_string(file.id)});

  BasicFileProviderItem binned = changed(file, std::nullopt, std::nullopt);
  // A change of parent to the bin is refused here; binning goes through the host's remove instead.
  binned.parent = Id::trashContainer();
  EXPECT_EQ(host.modify(binned, Fields::parentItemIdentifier, std::nullopt).error,
            ProviderError::fileProvider(Code::noSuchItem));

  trov->failCall("item " + std::to_string(file.id), TrovAPIError::server(503));
  // The lookup fails before anything is written, so the service's own answer is returned and no
  // operation is left behind as a problem.
  EXPECT_EQ(host.modify(changed(file, "b.txt", std::nullopt), Fields::filename, std::nullopt).error,
            ProviderError::fileProvider(Code::serverUnreachable, "The trov answered 503."));
  // The count runs over the whole test: one call was there from the tags, so the refused move and
  // the failed rename added two between them.
  EXPECT_EQ(trov->callsStartingWith("item").size(), 3u);
  EXPECT_EQ(trov->callsStartingWith("rename"), std::vector<std::string>{});
  EXPECT_EQ(trov->callsStartingWith("move"), std::vector<std::string>{});
  EXPECT_TRUE(sync().empty());
}

}  // namespace
}  // namespace trov
