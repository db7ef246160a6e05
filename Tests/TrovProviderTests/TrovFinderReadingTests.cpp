/*
 * Drives the Finder extension through a FileProviderHost over the rig's fake service and checks
 * what reading gives back: items, fetched contents, the activity an open leaves, listings and
 * changes. A test sets up the connection and the fake, calls start(), wraps the extension in a
 * host and asks through that host. It then compares the answers with the calls, log lines and
 * activity the rig recorded. The connection is read from the group's store, so some tests clear or
 * rewrite that store to steer the extension.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "FinderRig.hpp"
#include "Platform/FileProvider/DomainTemporaryFolder.hpp"
#include "Support/Eventually.hpp"
#include "TrovCore/Model/LastAnchor.hpp"
#include "TrovProvider/TrovEnumerator.hpp"

namespace trov {
namespace {

using test::FinderRig;
using Code = ProviderError::Code;
using Id = FileProviderItemIdentifier;

struct TrovFinderReading : ::testing::Test, FinderRig {
  // Has to name the same domain and home folder as the extension under test, or the parent folder
  // compared in the fetch test would never match.
  std::filesystem::path downloads() const {
    return domainTemporaryFolder({"trov", "Trov"}, Folders::under(dir.path() / "home"));
  }
  // In name order.
  static std::vector<std::string> names(const FileProviderItems& items) {
    // Sorted here so that a test does not depend on the order in which a listing arrives. The
    // comparison is by byte, so capitals come before small letters.
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(TrovFinderReading, ItemsByIdentifier) {
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  EXPECT_EQ(host.item(Id::trashContainer()).error, ProviderError::fileProvider(Code::noSuchItem));
  EXPECT_EQ(host.item(Id("notanumber")).error, ProviderError::fileProvider(Code::noSuchItem));
  // Both refusals are made from the identifier alone: no item call has reached the fake.
  EXPECT_EQ(trov->callsStartingWith("item"), std::vector<std::string>{});

  for (const Id& root : {Id::rootContainer(), Id::workingSet()}) {
    // The working set is answered with the root's own item, under the root's identifier and not
    // under the one asked for.
    const auto answer = host.item(root);
    ASSERT_TRUE(answer.item);
    EXPECT_EQ(answer.item->itemIdentifier(), Id::rootContainer());
    // Completed just after the answer.
    EXPECT_TRUE(test::eventually([&] { return answer.progress->completedUnitCount() == 1; }));
  }
  // Two questions give two calls for number 1, the root, so the second answer is not taken from
  // the first.
  EXPECT_EQ(trov->callsStartingWith("item"), (std::vector<std::string>{"item 1", "item 1"}));
}

TEST_F(TrovFinderReading, FetchesIntoTheDomainsFolderUnderAFreshName) {
  const TrovItem plan = trov->addFile("Jobs/2024/plan.final.pdf", "p");
  const TrovItem readme = trov->addFile("Jobs/README", "r");
  const TrovItem hostile = trov->addFile("Jobs/x.sh", "h");
  // From here the service answers with a name that is a path. Its last part, run, has no
  // extension, so the expected one is empty; the .sh further forward must not count. The same goes
  // for passwd after y.pdf below.
  trov->nameInAnswers(hostile.id, "../../../escape/x.sh/../run");
  const TrovItem dotted = trov->addFile("Jobs/y", "y");
  trov->nameInAnswers(dotted.id, "y.pdf/../../../../etc/passwd");
  const struct {
    TrovItem item;
    std::string extension;
  } cases[] = {{plan, ".pdf"}, {readme, ""}, {hostile, ""}, {dotted, ""}};

  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.path);
    const auto answer = host.fetch(id(c.item.id));
    ASSERT_TRUE(answer.contents) << test::describe(answer.error);
    EXPECT_EQ(answer.contents->parent_path(), downloads());
    EXPECT_EQ(answer.contents->extension(), c.extension);
    // The stem has to parse as a UUID and the parent is fixed, so the service's name can reach the
    // local path through its extension only.
    EXPECT_TRUE(Uuid::parse(answer.contents->stem().string()));
    std::ifstream in(*answer.contents);
    std::stringstream bytes;
    bytes << in.rdbuf();
    // The fake makes its content from the path and not from the last argument of addFile, so a
    // match proves that this identifier fetched its own file.
    EXPECT_EQ(bytes.str(), "bytes of " + c.item.path);
    ASSERT_TRUE(answer.item);
    EXPECT_EQ(answer.item->itemIdentifier(), id(c.item.id));
    EXPECT_DOUBLE_EQ(answer.progress->fractionCompleted(), 1.0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "home" / "escape"));

  const TrovItem folder = *trov->at("Jobs");
  // A folder exists but has no contents to fetch, so it gets the same error as the bin.
  EXPECT_EQ(host.fetch(id(folder.id)).error, ProviderError::fileProvider(Code::noSuchItem));
  EXPECT_EQ(host.fetch(Id::trashContainer()).error, ProviderError::fileProvider(Code::noSuchItem));
}

TEST_F(TrovFinderReading, AnOpenIsNotedByItsFolder) {
  // The group is "open:" and the folder's path, so opens in one folder share it. For a file at the
  // root, folder and place are empty and the plural sentence uses the name Example Films. That
  // sentence is a format string with %d for the count, so a percent sign in a folder name is
  // doubled there (50% done becomes 50%% done) and stays single in the other fields.
  const struct {
    std::string path;
    std::string text, group, many, folder, place;
  } cases[] = {
      {"Jobs/2024/a.pdf", "Opened a.pdf", "open:Jobs/2024", "Opened %d files in 2024", "Jobs/2024",
       "Jobs \u203a 2024"},
      {"top.pdf", "Opened top.pdf", "open:", "Opened %d files in Example Films", "", ""},
      {"Jobs/50% done/b.pdf", "Opened b.pdf", "open:Jobs/50% done", "Opened %d files in 50%% done",
       "Jobs/50% done", "Jobs \u203a 50% done"},
  };
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TrovItem file = trov->addFile(c.path, "x");
    ASSERT_FALSE(host.fetch(id(file.id)).error);
    // The newest entry stands first, so this is the entry of the fetch just made, although earlier
    // cases have left theirs behind it.
    const ActivityEntry newest = activity().front();
    EXPECT_EQ(newest.text, c.text);
    EXPECT_EQ(newest.kind, "open");
    EXPECT_EQ(newest.group, c.group);
    EXPECT_EQ(newest.many, c.many);
    EXPECT_EQ(newest.folder, c.folder);
    EXPECT_EQ(newest.place, c.place);
    // A single open carries no count at all, not a count of 1.
    EXPECT_EQ(newest.count, std::nullopt);
  }
}

TEST_F(TrovFinderReading, WithoutAConnectionAFetchAnswersAtOnce) {
  // Cleared before start(), so the extension finds no connection to read.
  SharedStore::clear(group);
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  // The missing connection is reported before the identifier is judged: "notanumber" gives
  // notAuthenticated here and noSuchItem when there is a connection.
  for (const Id& identifier : {Id("7"), Id("notanumber")}) {
    const auto answer = host.fetch(identifier);
    EXPECT_EQ(answer.error, ProviderError::fileProvider(Code::notAuthenticated));
    EXPECT_EQ(answer.progress->totalUnitCount(), 1);
  }
}

TEST_F(TrovFinderReading, EnumeratorsFollowTheConnectionAndTheFeed) {
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  std::optional<ProviderError> thrown;
  // The bin is refused when its enumerator is asked for, through thrown, and not later as the
  // error of a listing.
  EXPECT_FALSE(host.enumerator(Id::trashContainer(), &thrown));
  EXPECT_EQ(thrown, ProviderError::fileProvider(Code::noSuchItem));
  EXPECT_EQ(log->messages().back(), "listing the bin");

  // The working set stands for the root and lists nothing itself.
  trov->addFile("a.txt", "a");
  EXPECT_EQ(host.list(Id::workingSet()).items.size(), 0u);
  EXPECT_EQ(names(host.list(Id::rootContainer()).items), std::vector<std::string>{"a.txt"});

  // A place in the feed the service no longer takes expires the anchor;
  // listing again recovers.
  trov->failCall("changes", TrovAPIError::server(400));
  const auto refused = host.changes(Id::rootContainer(), TrovEnumerator::anchor("c-old"));
  ASSERT_TRUE(refused.error);
  EXPECT_TRUE(refused.error->is(Code::syncAnchorExpired));
  EXPECT_EQ(names(host.list(Id::rootContainer()).items), std::vector<std::string>{"a.txt"});
  // The forced 400 was spent on the first call. The same anchor is now accepted, so the refusal
  // leaves nothing behind in the extension.
  EXPECT_FALSE(host.changes(Id::rootContainer(), TrovEnumerator::anchor("c-old")).error);
}

TEST_F(TrovFinderReading, TheShownFoldersAreReadAtEveryListing) {
  // The whole trov (root 0) with only Projects shown.
  trov = std::make_shared<test::ServingTrov>(0);
  auto conn = connection();
  conn.rootID = 0;
  conn.folders = std::vector<std::string>{"Projects"};
  connect(conn);
  trov->addFolder("Projects");
  trov->addFolder("Archive");
  auto ext = start();
  test::FileProviderHost host(*ext, ext.get());
  // One enumerator serves the whole test. It was made while only Projects was shown, so it can
  // list Archive at the end only if it reads the connection again for each page.
  const auto root = host.enumerator(Id::rootContainer());
  ASSERT_TRUE(root);
  EXPECT_EQ(names(host.page(*root, FileProviderPage::initialPageSortedByName()).items),
            std::vector<std::string>{"Projects"});

  // A file moved from Projects to Archive leaves what is shown.
  TrovItem moved{60, "Archive/a.txt", "a.txt", 0, false, 1, std::nullopt, "", "other"};
  // The feed carries item 60 as changed, at its new path, and names nothing as deleted. Archive is
  // not shown, so the host must hear of a deletion, or it would keep the file where it was.
  trov->queueChanges({{moved}, {}, "c2", false});
  const auto batch = host.changes(*root, TrovEnumerator::anchor("c1"));
  EXPECT_EQ(batch.deleted, std::vector<Id>{Id("60")});
  EXPECT_TRUE(batch.updated.empty());

  conn.folders = std::vector<std::string>{"Projects", "Archive"};
  connect(conn);
  EXPECT_EQ(names(host.page(*root, FileProviderPage::initialPageSortedByName()).items),
            (std::vector<std::string>{"Archive", "Projects"}));
}

}  // namespace
}  // namespace trov
