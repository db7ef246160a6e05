/*
 * Checks how the Finder extension bins items and how it copies share links, by driving it through
 * a FileProviderHost against an in-memory trov. The binning tests follow a removal from the item
 * lookup to the bin call, and compare what is left in the sync record, the activity and the logs.
 * The link tests run the copy action and look at the clipboard, with and without something there
 * to take the text. Items must be added before they can be removed by id, and failures are set up
 * just ahead of the call meant to meet them.
 */
#include <gtest/gtest.h>

#include <functional>

#include "FinderRig.hpp"
#include "TrovProvider/TrovActions.hpp"

namespace trov {
namespace {

using test::FinderRig;
using Code = ProviderError::Code;
using Id = FileProviderItemIdentifier;

struct TrovFinderDelete : ::testing::Test, FinderRig {};

TEST_F(TrovFinderDelete, BinsAndFoldsTheLinesOfOneFolder) {
  std::vector<TrovItem> files;
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    files.push_back(trov->addFile(std::string("Jobs/") + name, name));
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  // Each removal is finished before the next starts, which is why the bin calls below can be
  // compared in order.
  for (const auto& f : files) EXPECT_FALSE(host.remove(id(f.id)).error);

  EXPECT_EQ(trov->callsStartingWith("bin"),
            (std::vector<std::string>{"bin Jobs/a.txt", "bin Jobs/b.txt", "bin Jobs/c.txt"}));
  EXPECT_TRUE(sync().empty());
  const auto lines = activity();
  // Three removals leave one line because they share the group "bin:Jobs"; its text then gives the
  // count instead of a name.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "Moved 3 things to the bin");
  EXPECT_EQ(lines[0].group, "bin:Jobs");
  EXPECT_EQ(lines[0].kind, "bin");

  // The path stands plainly in extensions.log, only as a hash in the log.
  EXPECT_TRUE(noted("binned Jobs/a.txt"));
  const auto messages = log->messages();
  // No message may hold the path in the clear, whatever its level or wording.
  for (const auto& m : messages) EXPECT_EQ(m.find("Jobs/a.txt"), std::string::npos) << m;
  // The masked messages are counted as well, since the check above would also pass if nothing had
  // been logged.
  const auto hashed = std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.rfind("binned <mask.hash: '", 0) == 0;
  });
  EXPECT_EQ(hashed, 3);
}

TEST_F(TrovFinderDelete, TheRootIsRefusedAndAGoneItemIsAlreadyDeleted) {
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  // "1" is the root under its id in the trov, so it has to be refused just like the root
  // container's own identifier.
  for (const Id& root : {Id::rootContainer(), Id::workingSet(), Id("1"), Id::trashContainer()})
    EXPECT_EQ(host.remove(root).error, ProviderError::fileProvider(Code::noSuchItem));
  // All four are turned away before the service is asked about them.
  EXPECT_EQ(trov->callsStartingWith("item"), std::vector<std::string>{});

  // Both statuses mean that the item is gone, which is what the caller wanted, so the removal
  // succeeds without a bin call, a sync operation or an activity line.
  for (int status : {404, 410}) {
    trov->failCall("item 9", TrovAPIError::server(status));
    EXPECT_FALSE(host.remove(Id("9")).error);
  }
  EXPECT_TRUE(logged("nothing to bin: the trov has not got it any more"));
  EXPECT_TRUE(noted("nothing to bin: the trov has not got it any more"));
  EXPECT_EQ(trov->callsStartingWith("bin"), std::vector<std::string>{});
  EXPECT_TRUE(sync().empty());
  EXPECT_TRUE(activity().empty());

  const TrovItem kept = trov->addFile("Jobs/keep.txt", "k");
  // The lookup succeeds this time and the bin call itself is refused, so an operation has already
  // been recorded when the failure comes.
  trov->failCall("bin", TrovAPIError::server(403, "Read-only here."));
  EXPECT_EQ(host.remove(id(kept.id)).error,
            ProviderError::fileProvider(Code::notAuthenticated, "Read-only here."));
  ASSERT_EQ(sync().size(), 1u);
  EXPECT_EQ(sync()[0].id, "bin:Jobs/keep.txt");
  // A failed write stays in the record as a problem, where a finished one is taken out.
  EXPECT_EQ(sync()[0].state, SyncOp::State::problem);
}

// The bin names a path: an item renamed or moved since the caller saw it
// is not what the caller removed, and stays; new bytes in the same place
// do not matter.
TEST_F(TrovFinderDelete, BinsAnItemOnlyWhereTheCallerSawIt) {
  // The folder that "moved.txt" is moved into has to exist before the cases run.
  trov->addFolder("Jobs/Other");
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  const struct {
    const char* name;
    // What happens to the file between the caller reading it and asking for its removal.
    std::function<void(const std::string& path)> meanwhile;
    bool binned;
  } cases[] = {
      {"renamed.txt", [&](const std::string& p) { trov->rename(p, "other name.txt", {}); }, false},
      {"moved.txt", [&](const std::string& p) { trov->move(p, "Jobs/Other", {}); }, false},
      {"rewritten.txt", [&](const std::string& p) { trov->addFile(p, "new bytes"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrovItem file = trov->addFile(std::string("Jobs/") + c.name, "bytes");
    // The version handed out here is the caller's view of the item, and it is what the removal is
    // checked against.
    const auto seen = host.item(id(file.id));
    // Stops the test before an empty item or version is dereferenced below.
    ASSERT_TRUE(seen.item && seen.item->itemVersion());
    c.meanwhile(file.path);
    // The trov is kept across the cases, so the calls of this one are found by subtraction.
    const auto before = trov->callsStartingWith("bin").size();
    const auto answer = host.remove(id(file.id), *seen.item->itemVersion());
    EXPECT_EQ(trov->callsStartingWith("bin").size() - before, c.binned ? 1u : 0u);
    if (c.binned) {
      EXPECT_FALSE(answer.error);
    } else {
      EXPECT_EQ(answer.error, ProviderError::fileProvider(Code::noSuchItem));
      // The id still resolves, so the renamed or moved file was left alone at its new place.
      EXPECT_TRUE(trov->byID(file.id));
    }
  }
  EXPECT_TRUE(noted("not binning Jobs/Other/moved.txt: it is not where this computer saw it"));
}

TEST_F(TrovFinderDelete, CopyingALinkPutsItOnTheClipboardAndInTheActivity) {
  const TrovItem a = trov->addFile("Jobs/a.txt", "a");
  const TrovItem b = trov->addFile("Jobs/b.txt", "b");
  const std::string copyLink(TrovActions::copyLinkAction);
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());

  // The expiry is text from the service and is repeated as it stands; without one the lines say
  // that none was given.
  const struct {
    std::optional<std::string> expires;
    std::string text, line;
  } cases[] = {
      {"2 June", "Copied a link to a.txt and 1 more, runs out 2 June", "share link made, 2 June"},
      {std::nullopt, "Copied a link to a.txt and 1 more, no expiry given",
       "share link made, no expiry given"},
  };
  for (const auto& c : cases) {
    trov->setShareExpiry(c.expires);
    // The bin in the middle maps to no item and is skipped, so the text says "a.txt and 1 more"
    // for three chosen identifiers.
    EXPECT_FALSE(host.perform(copyLink, {id(a.id), Id::trashContainer(), id(b.id)}).error);
    EXPECT_EQ(activity().front().text, c.text);
    EXPECT_EQ(activity().front().kind, "link");
    EXPECT_TRUE(noted(c.line));
    EXPECT_TRUE(logged(c.line));
  }
  // This note counts the identifiers as they were passed in, including the one that is skipped.
  EXPECT_TRUE(noted("action " + copyLink + " on 3"));
  // Two runs give two links: each run makes a single link for both files, not one per file.
  EXPECT_EQ(clipboard->copied(),
            (std::vector<std::string>{"https://trov.example/s/1", "https://trov.example/s/2"}));
  EXPECT_EQ(activity().size(), 2u);  // links are never folded
}

TEST_F(TrovFinderDelete, ALinkThatCannotBeCopiedIsNotReportedAsCopied) {
  const TrovItem a = trov->addFile("Jobs/a.txt", "a");
  const std::string copyLink(TrovActions::copyLinkAction);
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());

  // Nothing that maps to an item: nothing chosen, nothing made.
  const auto nothing = host.perform(copyLink, {Id::trashContainer(), Id("x")});
  ASSERT_TRUE(nothing.error);
  // The code comes from the action's own refusals, not from the file provider codes used elsewhere
  // in these tests.
  EXPECT_EQ(nothing.error->code(),
            static_cast<std::int64_t>(TrovActions::Refusal::Kind::nothingChosen));
  EXPECT_EQ(trov->callsStartingWith("createShare"), std::vector<std::string>{});

  // Another action is not this extension's.
  EXPECT_TRUE(host.perform(std::string(TrovActions::shareAction), {id(a.id)}).error);

  // No Trov to take the text.
  clipboard->setAnswering(false);
  const auto unsent = host.perform(copyLink, {id(a.id)});
  // The items are fine this time; it is handing over the text that fails, and the action must then
  // report an error.
  ASSERT_TRUE(unsent.error);
  EXPECT_TRUE(unsent.error->is(Code::serverUnreachable));
  EXPECT_TRUE(noted("the link was not copied: Trov is not running to take it"));
  EXPECT_EQ(log->records().back().level, LogLevel::error);

  // A link that never reached the clipboard leaves no activity line claiming that it was copied.
  EXPECT_TRUE(clipboard->copied().empty());
  EXPECT_TRUE(activity().empty());
}

}  // namespace
}  // namespace trov
