/*
 * Takes JobModel from loading the chosen items and the first job list, through typed lookups, to
 * filing. Answers are worked out off the main queue and take effect once the test pumps it, and
 * the debounce runs on a manual clock, so a test advances time and then waits for a counted
 * outcome. The fake trov's call log shows what was sent, and the model's fields show what came of
 * it.
 */
#include <gtest/gtest.h>

#include <latch>

#include "FinderUIRig.hpp"
#include "JobModel.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;
using test::FinderUIRig;

TrovJob job(std::int64_t id, std::string ref, std::string title = "", std::string client = "") {
  return {.id = id, .ref = std::move(ref), .title = std::move(title), .client = std::move(client)};
}

// Searching backwards from position 0 is a prefix test, so lookups count whatever their text, the
// first list from load included.
std::size_t finds(FinderUIRig& rig) {
  std::size_t n = 0;
  for (const auto& call : rig.trov->calls())
    if (call.rfind("findJobs", 0) == 0) ++n;
  return n;
}

struct JobRig : FinderUIRig {
  std::unique_ptr<JobModel> model;
  TrovItem report;

  JobRig() {
    report = trov->addFile("Jobs/report.pdf", "1");
    trov->setJobs({job(1, "J-100", "Poster", "Acme"), job(2, "J-200", "", "Bolt")});
  }
  void open(std::vector<std::int64_t> ids) {
    model = std::make_unique<JobModel>(ports(), TrovActions(trov), std::move(ids));
    model->load();
  }
  void openLoaded() {
    open({report.id});
    ASSERT_TRUE(settle([&] { return model->suggestions->size() == 2; }));
  }
  // Lets the debounce pass and the lookup answer.
  void lookup() {
    // Read before the clock moves, so an outcome that already runs during advance is counted and
    // the wait does not hold out for another.
    const int before = counting.ran;
    queue.advance(JobModel::debounce);
    ASSERT_TRUE(delivered(before));
  }
};

TEST(JobModel, LoadsTheItemsAndTheFirstListThenTitlesThem) {
  JobRig rig;
  rig.open({rig.report.id});
  EXPECT_EQ(rig.model->title(), "Which job is this for?");
  ASSERT_TRUE(rig.settle([&] { return rig.model->suggestions->size() == 2; }));
  EXPECT_EQ(rig.model->title(), "Which job is report.pdf for?");
  EXPECT_EQ(rig.trov->calls().back(), "findJobs ");
  EXPECT_EQ(JobModel::details(rig.model->suggestions.get()[0]), "Poster, Acme");
  EXPECT_EQ(JobModel::details(rig.model->suggestions.get()[1]), "Bolt");
}

TEST(JobModel, LoadFailuresShowTheirProblemAndNoNoMatch) {
  JobRig none;
  none.open({});
  ASSERT_TRUE(none.settle([&] { return none.model->problem.get().has_value(); }));
  EXPECT_EQ(*none.model->problem.get(), "Nothing was chosen.");
  EXPECT_EQ(finds(none), 0u);

  JobRig noBook;
  noBook.trov->failCall("findJobs", TrovAPIError::server(404));
  noBook.open({noBook.report.id});
  ASSERT_TRUE(noBook.settle([&] { return noBook.model->problem.get().has_value(); }));
  EXPECT_EQ(*noBook.model->problem.get(), "This trov has no job book connected.");
  EXPECT_EQ(noBook.model->items->size(), 1u);
  noBook.model->setTyped("x");
  EXPECT_FALSE(noBook.model->showsNoMatch());
}

TEST(JobModel, TypingIsDebouncedAndSendsOneLookupForTheFinalText) {
  JobRig rig;
  rig.openLoaded();
  const auto before = finds(rig);
  rig.model->setTyped("J");
  rig.queue.advance(100ms);
  rig.model->setTyped("J-");
  // By now 349 ms have passed since "J" but only 249 since "J-", and nothing has been sent; the
  // debounce has to outlast the second figure.
  rig.queue.advance(249ms);
  EXPECT_EQ(finds(rig), before);
  rig.model->setTyped("J-1");
  rig.lookup();
  EXPECT_EQ(finds(rig), before + 1);
  EXPECT_EQ(rig.trov->calls().back(), "findJobs J-1");
}

TEST(JobModel, ASupersededLookupNeverShowsEvenWhenItAnswersLast) {
  JobRig rig;
  rig.openLoaded();
  std::latch asked(1), release(1);
  rig.trov->setHook([&](const std::string& call, std::stop_token) {
    // Only the slow lookup is held, so the newer one can overtake it. The stop token is ignored,
    // so the slow one answers even after being superseded.
    if (call != "findJobs slow") return;
    asked.count_down();
    release.wait();
  });
  rig.model->setTyped("slow");
  rig.queue.advance(JobModel::debounce);
  // Makes sure the slow lookup is under way before newer text replaces it; otherwise it might be
  // dropped before it was ever asked.
  asked.wait();
  rig.model->setTyped("fast");
  rig.trov->setJobs({job(3, "fast")});
  rig.lookup();
  ASSERT_EQ(rig.model->suggestions->size(), 1u);
  rig.trov->setJobs({job(9, "slow")});
  rig.trov->failCall("findJobs slow", TrovAPIError::server(500, "late"));
  // Dropping the stale answer changes nothing visible, so the count of run tasks has to tell the
  // test that it came.
  const int before = rig.counting.ran;
  release.count_down();
  ASSERT_TRUE(rig.delivered(before));
  EXPECT_EQ(rig.model->suggestions.get()[0].ref, "fast");
  EXPECT_EQ(rig.model->chosen.get()->id, 3);
  EXPECT_FALSE(rig.model->problem.get().has_value());
}

TEST(JobModel, ATypedRefChoosesItsJobTrimmingBlanksButNotLineBreaks) {
  struct Case {
    std::string typed;
    std::optional<std::int64_t> chosen;
  };
  // Surrounding spaces, tabs and letter case do not matter, but a trailing line break does, and
  // "J-10" shows that a mere prefix of J-100 chooses nothing.
  const std::vector<Case> cases = {
      {"J-100", 1},           {" \tj-100\t ", 1}, {"J-200 ", 2}, {"J-100\n", std::nullopt},
      {"J-10", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    JobRig rig;
    rig.openLoaded();
    // Gives even the empty text something to change from. No lookup is awaited, so the choice is
    // made from the list already loaded.
    rig.model->setTyped("other");
    rig.model->setTyped(c.typed);
    EXPECT_EQ(rig.model->chosen.get() ? std::optional(rig.model->chosen->value().id) : std::nullopt,
              c.chosen)
        << "typed \"" << c.typed << "\"";
  }
}

TEST(JobModel, PickChoosesTheJobAndItsLookupKeepsTheChoice) {
  JobRig rig;
  rig.openLoaded();
  rig.model->pick(rig.model->suggestions.get()[1]);
  EXPECT_EQ(rig.model->typed.get(), "J-200");
  EXPECT_EQ(rig.model->chosen.get()->id, 2);
  EXPECT_EQ(rig.model->fileButton(), "File against J-200");
  // The answer holds only a job whose ref starts with the picked one, so keeping id 2 cannot come
  // from a match in the new list.
  rig.trov->setJobs({job(7, "J-2000")});
  rig.lookup();
  EXPECT_EQ(rig.trov->calls().back(), "findJobs J-200");
  // The answer has come, and holds no J-200 of its own.
  ASSERT_EQ(rig.model->suggestions->size(), 1u);
  EXPECT_EQ(rig.model->suggestions.get()[0].ref, "J-2000");
  EXPECT_EQ(rig.model->chosen.get()->id, 2);
  rig.model->setTyped("J-2001");
  EXPECT_FALSE(rig.model->chosen.get().has_value());
}

TEST(JobModel, ShowsSixRowsAtMostAndNoMatchOnlyForTypedTextWithoutAnswers) {
  JobRig rig;
  std::vector<TrovJob> many;
  for (int i = 1; i <= 9; ++i) many.push_back(job(i, "J-" + std::to_string(i)));
  rig.trov->setJobs(many);
  rig.open({rig.report.id});
  ASSERT_TRUE(rig.settle([&] { return rig.model->suggestions->size() == 9; }));
  EXPECT_EQ(rig.model->rows().size(), 6u);
  EXPECT_EQ(rig.model->rows().back().ref, "J-6");
  EXPECT_FALSE(rig.model->showsNoMatch());

  rig.trov->setJobs({});
  // A lone blank counts as typed text and is sent untrimmed, giving two spaces after findJobs: the
  // separator and the blank.
  rig.model->setTyped(" ");
  rig.lookup();
  EXPECT_EQ(rig.trov->calls().back(), "findJobs  ");
  EXPECT_TRUE(rig.model->showsNoMatch());
  rig.model->setTyped("");
  rig.lookup();
  EXPECT_FALSE(rig.model->showsNoMatch());
}

TEST(JobModel, FileIsGuardedAndNotesOneEntry) {
  JobRig rig;
  rig.open({rig.report.id});
  // No items yet, and no job chosen: nothing is filed.
  rig.model->file();
  // Set directly to supply the missing choice, leaving the unloaded items as the one thing that
  // stops filing; they cannot arrive until the queue runs.
  rig.model->chosen.set(job(1, "J-100", "Poster", "Acme"));
  rig.model->file();
  EXPECT_FALSE(rig.model->working.get());
  ASSERT_TRUE(rig.settle([&] { return rig.model->suggestions->size() == 2; }));
  rig.model->setTyped("J-100");
  rig.model->file();
  // Comes while the first filing is still working and must be ignored, hence one call and one
  // activity entry below.
  rig.model->file();
  EXPECT_EQ(rig.model->fileButton(), "Filing");
  ASSERT_TRUE(rig.settle([&] { return rig.model->filed.get().has_value(); }));
  std::size_t filings = 0;
  for (const auto& call : rig.trov->calls())
    if (call.rfind("fileAgainstJob", 0) == 0) ++filings;
  EXPECT_EQ(filings, 1u);
  EXPECT_EQ(rig.trov->calls().back(), "fileAgainstJob 1 Jobs/report.pdf");
  EXPECT_EQ(rig.model->title(), "Filed");
  const auto entries = rig.activity();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].kind, "job");
  EXPECT_EQ(entries[0].text, "Put job number J-100 on report.pdf");
}

TEST(JobModel, AFailedFilingKeepsTheFormAndAClearedChoiceStillEndsFiled) {
  JobRig rig;
  rig.openLoaded();
  rig.model->setTyped("J-200");
  // Fails a single call: the second filing below goes through without this being reset.
  rig.trov->failCall("fileAgainstJob", TrovAPIError::server(405));
  rig.model->file();
  ASSERT_TRUE(rig.settle([&] { return rig.model->problem.get().has_value(); }));
  EXPECT_EQ(*rig.model->problem.get(), "This trov has no job book connected.");
  EXPECT_EQ(rig.model->fileButton(), "File against J-200");
  EXPECT_FALSE(rig.model->filed.get().has_value());

  rig.model->file();
  rig.model->setTyped("J-2");  // clears the choice while the filing runs
  ASSERT_TRUE(rig.settle([&] { return rig.model->filed.get().has_value(); }));
  // The filed job is the one chosen when filing began, even though "J-2" matches no job and has
  // cleared the choice since.
  EXPECT_EQ(rig.model->filedJob.get()->id, 2);
  EXPECT_EQ(rig.activity().at(0).text, "Put job number J-200 on report.pdf");
}

}  // namespace
}  // namespace trov
