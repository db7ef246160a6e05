/*
 * Checks how a container of the trov is listed page by page and how its changes are followed. The
 * host helper calls an enumerator and collects what it reports, while FakeTrov logs each request
 * as a line of text, so both sides can be compared. Two stores link separate enumerators: the page
 * cache holds first pages sent ahead for subfolders, and LastAnchor keeps the last place in the
 * change feed. With a fake clock, freshness and starting points can be checked to the second.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "Platform/Cancelled.hpp"
#include "Support/FakeTrov.hpp"
#include "Support/FileProviderHost.hpp"
#include "Support/SkippingTime.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/LastAnchor.hpp"
#include "TrovProvider/TrovEnumerator.hpp"

namespace trov {
namespace {

using Id = FileProviderItemIdentifier;
using E = TrovAPIError;
using namespace std::chrono_literals;

// Enumerators made by one test share its service, clock and kept places, and the cache unless it
// is left out. What one of them stores, the next can therefore find.
struct TrovEnumeratorTest : ::testing::Test {
  test::TempDir group;
  std::shared_ptr<test::FakeTrov> trov = std::make_shared<test::FakeTrov>(1);
  test::SkippingTime time;
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(600);
  // Guards notes, which the log callback fills and lines() reads, possibly on different threads.
  std::mutex mutex;
  std::vector<std::string> notes;
  TrovEnumerator::Shown shown;
  test::FileProviderHost host;

  // The callbacks capture the fixture, so an enumerator must not outlive it. shown is read when
  // its callback runs, not when the enumerator is made.
  std::shared_ptr<TrovEnumerator> enumerator(std::int64_t container, bool workingSet = false,
                                             bool withCache = true, std::int64_t root = 1) {
    TrovEnumerator::Surroundings around{&time, &time, group.path(), [this](std::string_view line) {
                                          std::lock_guard lock(mutex);
                                          notes.emplace_back(line);
                                        }};
    return std::make_shared<TrovEnumerator>(
        trov, ItemIdentity(root), container, [] { return 4; }, 500, workingSet,
        [this] { return shown; }, [] { return false; }, withCache ? cache : nullptr,
        "HTTP://Trov.Example", around);
  }
  // Uses the address exactly as the enumerator gets it, and root 1. A test with another root has
  // to build its own key.
  std::string key(std::int64_t container = 1) const {
    return LastAnchor::key("HTTP://Trov.Example", 1, container);
  }
  // Hands out a copy made under the lock, so the caller can go through it while further lines
  // arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    return notes;
  }
  // The strings are the filenames, in the order the items were reported.
  static std::vector<std::string> ids(const FileProviderItems& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item->filename());
    return out;
  }
};

// A logged line holds container, cursor, size and "ahead". The first page has an empty cursor,
// hence the two spaces, and the second goes on from cursor 2. A suggested size of 0 is raised to
// 1, and a call without a size asks for the enumerator's own 500.
TEST_F(TrovEnumeratorTest, FollowsPagesAtTheSizeTheHostSuggests) {
  for (const char* name : {"a", "b", "c"}) trov->addFile(name, name);
  auto e = enumerator(1);
  auto first = host.page(*e, FileProviderPage::initialPageSortedByName(), 2);
  EXPECT_EQ(ids(first.items), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(first.nextPage);
  auto second = host.page(*e, *first.nextPage, 2);
  EXPECT_EQ(ids(second.items), (std::vector<std::string>{"c"}));
  EXPECT_EQ(second.nextPage, std::nullopt);
  EXPECT_EQ(trov->callsStartingWith("children"),
            (std::vector<std::string>{"children 1  2 ahead", "children 1 2 2 ahead"}));

  host.page(*e, FileProviderPage::initialPageSortedByDate(), 0);
  EXPECT_EQ(trov->callsStartingWith("children").back(), "children 1  1 ahead");
  host.page(*e, FileProviderPage::initialPageSortedByDate());
  EXPECT_EQ(trov->callsStartingWith("children").back(), "children 1  500 ahead");
}

// The host has to get its items call before the finish even when there is nothing in it, so the
// journal is compared whole and in order.
TEST_F(TrovEnumeratorTest, AnEmptyFolderStillReportsItsNoItems) {
  const auto folder = trov->addFolder("Empty");
  auto e = enumerator(folder.id, false, false);
  host.page(*e, FileProviderPage::initialPageSortedByName());
  EXPECT_EQ(host.journal(),
            (std::vector<std::string>{"didEnumerateItems", "finishEnumeratingUpToPage none"}));
}

// Listing the root brings the first page of Jobs along, so opening Jobs costs no request. That
// page leaves the cache when it is used, and opening Jobs again asks the service.
TEST_F(TrovEnumeratorTest, FirstPagesSentAheadAreServedOnceWhileFresh) {
  const auto jobs = trov->addFolder("Jobs");
  trov->addFile("Jobs/a.txt", "a");
  host.page(*enumerator(1), FileProviderPage::initialPageSortedByName());
  const auto asked = [&] { return trov->callsStartingWith("children").size(); };
  ASSERT_EQ(asked(), 1u);

  auto jobsLister = enumerator(jobs.id);
  EXPECT_EQ(ids(host.page(*jobsLister, FileProviderPage::initialPageSortedByName()).items),
            (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(asked(), 1u);  // from the cache
  host.page(*jobsLister, FileProviderPage::initialPageSortedByName());
  EXPECT_EQ(asked(), 2u);  // taken once only

  // A later page never looks in the cache.
  cache->put(TrovPage{}, jobs.id, time.now());
  // A fresh page for Jobs lies in the cache at this moment, so a lookup here would have hidden the
  // request that is counted next.
  host.page(*jobsLister, FileProviderPage("1"));
  EXPECT_EQ(asked(), 3u);
}

// The limit itself is already stale: at 599 seconds the page is handed out, at 600 it is not.
// Taking removes the entry in both cases, so asking again with an earlier time finds nothing. A
// page stamped 60 seconds ahead of the asking time counts as fresh.
TEST(PageCache, HandsOutAPageOnceAndOnlyWhileFresh) {
  const Date t0{std::chrono::seconds(1'000'000)};
  PageCache cache(600);
  TrovPage page;
  page.cursor = "x";
  cache.put(page, 7, t0);
  EXPECT_EQ(cache.take(7, t0 + 599s), page);
  EXPECT_EQ(cache.take(7, t0 + 599s), std::nullopt);
  cache.put(page, 7, t0);
  EXPECT_EQ(cache.take(7, t0 + 600s), std::nullopt);
  EXPECT_EQ(cache.take(7, t0), std::nullopt);  // the stale entry went too
  cache.put(page, 7, t0 + 60s);
  EXPECT_EQ(cache.take(7, t0), page);  // stamped in the future
}

// The request lacks "ahead" here, as there would be no place to keep the extra pages.
TEST_F(TrovEnumeratorTest, WithoutACacheNothingIsSentAhead) {
  trov->addFolder("Jobs");
  host.page(*enumerator(1, false, false), FileProviderPage::initialPageSortedByName());
  EXPECT_EQ(trov->callsStartingWith("children"), (std::vector<std::string>{"children 1  500"}));
}

// A listing of the working set ends without a request, but its changes are still asked for from
// the service, at the place the host gave.
TEST_F(TrovEnumeratorTest, TheWorkingSetListsNothing) {
  auto e = enumerator(1, true);
  const auto listing = host.page(*e, FileProviderPage::initialPageSortedByName());
  EXPECT_TRUE(listing.items.empty());
  EXPECT_EQ(listing.nextPage, std::nullopt);
  EXPECT_TRUE(trov->calls().empty());
  host.changes(*e, TrovEnumerator::anchor("c5"));
  EXPECT_EQ(trov->calls(), (std::vector<std::string>{"changes 1 c5 500"}));
}

// The first folder of the path decides, and only with root 0: under root 12, or with no set
// chosen, Archive is listed. "Archive/Projects" fails because its top folder is Archive, and
// top.txt because its own name is not in the set. The empty path passes, and accents may be
// composed or decomposed.
TEST(TrovEnumeratorShown, FiltersOnlyAWholeTrovByItsTopFolders) {
  auto at = [](std::string path) {
    TrovItem item;
    item.path = std::move(path);
    return item;
  };
  const TrovEnumerator::Shown projects = std::set<std::string>{"Projects", "Caf\u00e9"};
  const struct {
    std::string path;
    std::int64_t root;
    TrovEnumerator::Shown shown;
    bool listed;
  } cases[] = {
      {"Projects", 0, projects, true},     {"Projects/x/y", 0, projects, true},
      {"Archive", 0, projects, false},     {"Archive/Projects", 0, projects, false},
      {"top.txt", 0, projects, false},     {"", 0, projects, true},
      {"Cafe\u0301/a", 0, projects, true}, {"Archive", 12, projects, true},
      {"Archive", 0, std::nullopt, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TrovEnumerator::isShown(at(c.path), c.root, c.shown), c.listed) << c.path;
}

// A pending anchor starts the feed 600 seconds before its time: 1700000000 gives 1699999400, and
// 300 gives 0 instead of a negative time. Without a readable number the clock is used, which
// stands at 1700000000 here. An empty or unreadable anchor takes the place kept for its container,
// as with 2 and 4, or else the same start by the clock, as with 3.
TEST_F(TrovEnumeratorTest, ChoosesWhereTheFeedStarts) {
  LastAnchor::keep("kept-7", key(2), group.path());
  LastAnchor::keep("kept-4", key(4), group.path());
  const struct {
    std::int64_t container;
    FileProviderSyncAnchor anchor;
    std::string since;
    std::string note;  // the start of the log line, when one is written
  } cases[] = {
      {1,
       {"pending:1700000000"},
       "1699999400.000000|0",
       "this computer has no place in the feed yet"},
      {1, {"pending:300"}, "0.000000|0", "this computer has no place"},
      {1, {"pending"}, "1699999400.000000|0", "this computer has no place"},
      {1, {"pending:soon"}, "1699999400.000000|0", "this computer has no place"},
      {3, {""}, "1699999400.000000|0", "the file manager has no place in the change feed"},
      {2, {""}, "kept-7", "the file manager has no place in the change feed"},
      {4, {"\xff\xfe"}, "kept-4", "the file manager has no place"},
      {1, {"c5"}, "c5", ""},
  };
  for (const auto& c : cases) {
    // The log gathers over all rows, so a row is judged by what it adds: one line when the
    // starting place was replaced, none when the host's anchor was used.
    const auto before = lines().size();
    host.changes(*enumerator(c.container), c.anchor);
    EXPECT_EQ(trov->callsStartingWith("changes").back(),
              "changes " + std::to_string(c.container) + " " + c.since + " 500");
    const auto written = lines();
    if (c.note.empty()) {
      EXPECT_EQ(written.size(), before);
    } else {
      ASSERT_EQ(written.size(), before + 1) << c.since;
      // Searching backwards from position 0 finds the text at the very start or not at all, which
      // makes this a prefix test.
      EXPECT_EQ(written.back().rfind(c.note, 0), 0u) << written.back();
      EXPECT_NE(written.back().find(c.since), std::string::npos);
    }
  }
}

TEST_F(TrovEnumeratorTest, ReportsChangesAndKeepsTheNewPlace) {
  // The name is what follows the last slash. Without a slash, npos + 1 wraps to 0 and the whole
  // path becomes the name.
  auto item = [](std::int64_t id, std::string path) {
    return TrovItem{id, path, path.substr(path.rfind('/') + 1), 1, false, 1, std::nullopt, "", ""};
  };
  trov->queueChanges({{item(20, "Projects/a"), item(21, "Archive/b")}, {30, 1}, "c9", true});
  shown = std::set<std::string>{"Projects"};
  // Root 0 makes the filter by top folder apply, so the changed item under Archive is reported as
  // deleted and not as updated.
  auto e = enumerator(1, false, true, 0);
  const auto batch = host.changes(*e, TrovEnumerator::anchor("c5"));
  EXPECT_EQ(ids(batch.updated), (std::vector<std::string>{"a"}));
  // Gone ids first, then the changed item that is no longer shown.
  EXPECT_EQ(batch.deleted, (std::vector<Id>{Id("30"), Id("1"), Id("21")}));
  EXPECT_EQ(batch.anchor, TrovEnumerator::anchor("c9"));
  EXPECT_TRUE(batch.moreComing);
  // The new place is kept at once, although more changes are still to come, under the key for root
  // 0.
  EXPECT_EQ(LastAnchor::last(LastAnchor::key("HTTP://Trov.Example", 0, 1), group.path()), "c9");

  // With root 1 the root among the gone is the root container.
  trov->queueChanges({{}, {1}, "", false});
  const auto emptyCursor = host.changes(*enumerator(1), TrovEnumerator::anchor("c9"));
  EXPECT_EQ(emptyCursor.deleted, (std::vector<Id>{Id::rootContainer()}));
  EXPECT_EQ(emptyCursor.anchor, TrovEnumerator::anchor(""));
  // An empty cursor goes to the host as an empty anchor but is not kept, so it cannot become a
  // later starting place.
  EXPECT_EQ(LastAnchor::last(key(), group.path()), std::nullopt);
  EXPECT_EQ(host.journal().back(), "finishEnumeratingChangesUpToSyncAnchor ");
}

// With 400, 404 and 405 the service refuses the place itself, which expires the anchor and writes
// a log line. A 410 is mapped as for other calls and means a missing item.
TEST_F(TrovEnumeratorTest, ARefusedPlaceExpiresTheAnchorOtherFailuresMapAsUsual) {
  LastAnchor::keep("kept", key(), group.path());
  const struct {
    TrovAPIError error;
    ProviderError::Code code;
  } cases[] = {
      {E::server(400), ProviderError::Code::syncAnchorExpired},
      {E::server(404), ProviderError::Code::syncAnchorExpired},
      {E::server(405), ProviderError::Code::syncAnchorExpired},
      {E::server(410), ProviderError::Code::noSuchItem},
      {E::unauthorized(), ProviderError::Code::notAuthenticated},
      {E::server(503), ProviderError::Code::serverUnreachable},
  };
  for (const auto& c : cases) {
    // This sets up a single failure, so the 503 row also shows that a change request is not
    // repeated: a second try would have succeeded.
    trov->failCall("changes", c.error);
    const auto batch = host.changes(*enumerator(1), TrovEnumerator::anchor("old"));
    ASSERT_TRUE(batch.error) << c.error.errorDescription();
    EXPECT_TRUE(batch.error->is(c.code)) << c.error.errorDescription();
    // The kept place survives each of these failures, so it can still serve as a fallback.
    EXPECT_EQ(LastAnchor::last(key(), group.path()), "kept");
  }
  const auto written = lines();
  EXPECT_EQ(std::count_if(written.begin(), written.end(),
                          [](const std::string& l) { return l.rfind("too far behind", 0) == 0; }),
            3);
}

// The hook holds the children call open until a stop arrives, and the second thread waits for
// reached before it invalidates. The stop therefore meets a call that is really under way,
// whatever the timing of the threads.
TEST_F(TrovEnumeratorTest, InvalidateCancelsTheCallUnderWay) {
  std::promise<void> reached;
  trov->setHook([&](const std::string& line, std::stop_token stop) {
    // Other calls pass through. A promise can be fulfilled once, so a second children call would
    // throw at set_value.
    if (line.rfind("children", 0) != 0) return;
    reached.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The condition is never true, so a stop request is what ends this wait; if none came, the
    // test would hang.
    cv.wait(lock, stop, [] { return false; });
    throw Cancelled();
  });
  auto e = enumerator(1);
  std::thread invalidator([&] {
    reached.get_future().wait();
    e->invalidate();
  });
  const auto listing = host.page(*e, FileProviderPage::initialPageSortedByName());
  // Joined before the ASSERT, which may leave the test early: destroying a thread that is still
  // joinable ends the program.
  invalidator.join();
  ASSERT_TRUE(listing.error);
  EXPECT_TRUE(listing.error->isCancelled());
  EXPECT_EQ(listing.error->localizedDescription(), std::nullopt);
}

// The cursor in the service's answer becomes the current anchor and is kept. The request names no
// place and asks for a single change, as the cursor is what counts.
TEST_F(TrovEnumeratorTest, TheCurrentAnchorIsTheServicesOrTheLastKept) {
  trov->queueChanges({{}, {}, "c42", false});
  EXPECT_EQ(host.currentAnchor(*enumerator(1)), TrovEnumerator::anchor("c42"));
  EXPECT_EQ(LastAnchor::last(key(), group.path()), "c42");
  EXPECT_EQ(trov->callsStartingWith("changes").back(), "changes 1 none 1");

  // Three failures use up all three tries, with pauses of one and three seconds, before the kept
  // place is returned.
  trov->failCall("changes", E::transport("offline"), 3);
  EXPECT_EQ(host.currentAnchor(*enumerator(1)), TrovEnumerator::anchor("c42"));
  EXPECT_EQ(time.sleeps(), (std::vector<double>{1.0, 3.0}));

  trov->failCall("changes", E::server(403));
  // Nothing is kept for container 7, so the anchor is a pending one with the present time:
  // 1700000000 plus the four seconds slept above. The 403 is final and adds no pause.
  EXPECT_EQ(host.currentAnchor(*enumerator(7)), TrovEnumerator::anchor("pending:1700000004"));
}

}  // namespace
}  // namespace trov
