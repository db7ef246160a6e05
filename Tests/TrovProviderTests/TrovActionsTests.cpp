/*
 * Checks the actions on chosen items: making a share, filing against a job and describing the
 * choice. To share, TrovActions looks up the ids one by one to learn their paths and then sends a
 * single request. FakeTrov logs calls and shares, which shows how far an action got before it
 * failed. Failures come in two kinds: a Refusal with a sentence of its own, and the service's
 * TrovAPIError passed through.
 */
#include <gtest/gtest.h>

#include "Support/FakeTrov.hpp"
#include "TrovProvider/TrovActions.hpp"

namespace trov {
namespace {

using Refusal = TrovActions::Refusal;

// The files are added by member initialisers, so trov has to be declared before them. actions
// shares the same fake, and its requests therefore appear in the log that the tests read.
struct TrovActionsTest : ::testing::Test {
  std::shared_ptr<test::FakeTrov> trov = std::make_shared<test::FakeTrov>();
  TrovActions actions{trov};
  std::int64_t a = trov->addFile("Jobs/a.txt", "a").id;
  std::int64_t b = trov->addFile("Jobs/b.txt", "b").id;
  std::int64_t c = trov->addFile("Jobs/c.txt", "c").id;
};

// An empty choice is refused before the trov is asked for anything, which the empty call log
// proves.
TEST_F(TrovActionsTest, RefusesWithoutItemsOrForOtherActions) {
  EXPECT_THROW(actions.copyLink({}, {}), Refusal);
  EXPECT_THROW(actions.share({}, ShareAudience::link, std::nullopt, "", {}), Refusal);
  EXPECT_THROW(actions.fileAgainstJob({}, TrovJob{7}, {}), Refusal);
  EXPECT_TRUE(trov->calls().empty());

  try {
    // perform makes links but turns the share action away, even with a valid item: a share takes
    // an audience, an expiry and a message, and none of them is passed here.
    actions.perform(TrovActions::shareAction, {a}, {});
    FAIL();
  } catch (const Refusal& r) {
    EXPECT_EQ(r, Refusal::notOurs("example.trov.action.share"));
    EXPECT_EQ(r.description(), "Trov does not know what to do with example.trov.action.share.");
  }
  EXPECT_TRUE(trov->calls().empty());
  EXPECT_EQ(Refusal::nothingChosen().description(), "Nothing was chosen.");
}

// The ids go in as b, a and the paths come out in that order, not sorted. A copied link is a share
// for the link audience with no expiry and no message.
TEST_F(TrovActionsTest, CopiesALinkToThePathsInOrder) {
  const TrovShare share = actions.perform(TrovActions::copyLinkAction, {b, a}, {});
  EXPECT_EQ(share.url, "https://trov.example/s/1");
  EXPECT_EQ(trov->shares(),
            (std::vector<ShareRequest>{
                {{"Jobs/b.txt", "Jobs/a.txt"}, ShareAudience::link, std::nullopt, ""}}));
}

// Blanks and line breaks are trimmed at both ends. A message made of nothing else becomes empty
// and is still accepted.
TEST_F(TrovActionsTest, SharesWithATrimmedMessage) {
  actions.share({a}, ShareAudience::domain, ShareExpiry::week, "  hello\n", {});
  actions.share({a}, ShareAudience::link, std::nullopt, " \t\n", {});
  const auto shares = trov->shares();
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0],
            (ShareRequest{{"Jobs/a.txt"}, ShareAudience::domain, ShareExpiry::week, "hello"}));
  EXPECT_EQ(shares[1].message, "");
}

// Lookups stop at the first failure, so c is not asked for. No share is made from the items found
// so far: it covers the whole choice or does not come about.
TEST_F(TrovActionsTest, TheFirstMissingItemEndsItWithoutAShare) {
  EXPECT_THROW(actions.copyLink({a, 999, c}, {}), TrovAPIError);
  EXPECT_EQ(trov->calls(), (std::vector<std::string>{"item " + std::to_string(a), "item 999"}));
  EXPECT_TRUE(trov->shares().empty());
}

// A 405 to the job search and a 404 to the filing are read as a missing job book and become a
// Refusal. A 500 remains the service's own error.
TEST_F(TrovActionsTest, AMissingJobBookIsARefusal) {
  trov->failCall("findJobs", TrovAPIError::server(405));
  EXPECT_THROW(actions.findJobs("x", {}), Refusal);
  trov->failCall("findJobs", TrovAPIError::server(500));
  EXPECT_THROW(actions.findJobs("x", {}), TrovAPIError);

  trov->failCall("fileAgainstJob", TrovAPIError::server(404));
  try {
    actions.fileAgainstJob({a}, TrovJob{7}, {});
    FAIL();
  } catch (const Refusal& r) {
    EXPECT_EQ(r, Refusal::noJobBook());
  }
  // The failure set up above was used up by one call, so this one goes through and returns 2 for
  // its two items.
  EXPECT_EQ(actions.fileAgainstJob({a, b}, TrovJob{7}, {}), 2);
  // An item that is gone is the item's error, not a missing job book.
  EXPECT_THROW(actions.fileAgainstJob({999}, TrovJob{7}, {}), TrovAPIError);
}

// The first name stands for the choice and the rest are counted, so three items give "and 2 more".
// An item with an empty name is described as the trov itself.
TEST(TrovActions, DescribesTheChosenItems) {
  auto named = [](std::string name) {
    TrovItem item;
    item.name = std::move(name);
    return item;
  };
  EXPECT_EQ(TrovActions::describe({}), "");
  EXPECT_EQ(TrovActions::describe({named("")}), "the trov");
  EXPECT_EQ(TrovActions::describe({named("a.txt"), named("b")}), "a.txt and 1 more");
  EXPECT_EQ(TrovActions::describe({named("a.txt"), named("b"), named("c")}), "a.txt and 2 more");
}

}  // namespace
}  // namespace trov
