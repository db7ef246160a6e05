/*
 * Checks the sheet that reports how an ingest from a drive ended. Each test builds an outcome,
 * passes it to compute with a client name and whether the drive is still plugged in, and compares
 * the title, lines, badge and buttons that come back. Failed files lead to a form that offers
 * another try; an outcome without failures, or one finished without the failed files, gets the
 * success form.
 */
#include <gtest/gtest.h>

#include "TrovApp/Views/IngestDoneModel.hpp"

using namespace trov;

namespace {

using Model = IngestDoneModel;
using Action = Model::Action;

// Only the counts and the destination vary. finishedWithout and told keep their defaults, and
// tests that need them set them afterwards.
IngestOutcome outcome(std::int64_t checked, std::int64_t already, std::int64_t failed,
                      std::string destination = "Jobs/Cards") {
  return {.id = Uuid::random(),
          .drive = "CARD",
          .destination = std::move(destination),
          .volume = "/media/CARD",
          .checked = checked,
          .already = already,
          .failed = failed};
}

std::vector<Action> actions(const Model::Sheet& sheet) {
  std::vector<Action> out;
  for (const auto& b : sheet.buttons) out.push_back(b.action);
  return out;
}

}  // namespace

TEST(IngestDoneModel, TextsOfEachForm) {
  // The files in the trov are checked plus already: 3 and 2 make 5, and 4 and 1 make 5 beside 3
  // failed. A single file has its own wording. A destination of "/" has no folders to name, so the
  // client's name takes its place.
  struct Case {
    IngestOutcome outcome;
    std::string title;
    std::vector<std::string> lines;
    bool success, badge;
  } cases[] = {
      {outcome(0, 0, 0),
       "All 0 files are in the trov",
       {"Every one checked against the drive. Jobs \u203A Cards."},
       true,
       true},
      {outcome(1, 0, 0),
       "The file is in the trov",
       {"Checked against the drive. Jobs \u203A Cards."},
       true,
       true},
      {outcome(3, 2, 0, "//a//b/"),
       "All 5 files are in the trov",
       {"Every one checked against the drive. a \u203A b."},
       true,
       true},
      {outcome(2, 0, 0, "/"),
       "All 2 files are in the trov",
       {"Every one checked against the drive. Example Films."},
       true,
       true},
      {outcome(1, 0, 1),
       "1 file did not go in",
       {"The other 1 file are in the trov and checked. Keep CARD plugged in and try them again, "
        "or finish without them; the log lists them either way."},
       false,
       false},
      {outcome(4, 1, 3),
       "3 files did not go in",
       {"The other 5 files are in the trov and checked. Keep CARD plugged in and try them "
        "again, or finish without them; the log lists them either way."},
       false,
       false},
  };
  for (const auto& c : cases) {
    const auto sheet = Model::compute(c.outcome, "Example Films", true);
    EXPECT_EQ(sheet.title, c.title);
    EXPECT_EQ(sheet.lines, c.lines);
    EXPECT_EQ(sheet.success, c.success);
    EXPECT_EQ(sheet.badge, c.badge);
  }
  // With neither a folder nor a client name, a fixed phrase is left.
  EXPECT_EQ(Model::where("", ""), "The top of the trov");
}

TEST(IngestDoneModel, FinishedWithoutTheFailedFilesSaysSoInsteadOfTheBadge) {
  auto o = outcome(4, 1, 3);
  o.finishedWithout = true;
  auto sheet = Model::compute(o, "", true);
  EXPECT_TRUE(sheet.success);
  EXPECT_EQ(sheet.title, "All 5 files are in the trov");  // the failed ones not counted
  EXPECT_FALSE(sheet.badge);
  EXPECT_EQ(sheet.lines, std::vector<std::string>{"3 files were left out; the log lists them."});
  // Only a definite false adds the line about the trov not being told; true and the untouched
  // default both leave one line.
  o.told = true;
  EXPECT_EQ(Model::compute(o, "", true).lines.size(), 1u);
  o.told = false;
  sheet = Model::compute(o, "", true);
  EXPECT_EQ(sheet.lines.back(), "The trov was not told that the ingest is over; the log says why.");
  // Three files failed, yet the buttons are those of success: after finishing without them, no new
  // try is offered.
  EXPECT_EQ(actions(sheet),
            (std::vector<Action>{Action::showInFinder, Action::eject, Action::done}));
}

TEST(IngestDoneModel, ButtonsReturnAndEject) {
  auto sheet = Model::compute(outcome(2, 0, 0), "", true);
  ASSERT_EQ(sheet.buttons.size(), 3u);
  // The two flags are the Return key, then enabled. Eject is the button that depends on the drive
  // being plugged in.
  EXPECT_EQ(sheet.buttons[1], (Model::Button{Action::eject, "Eject CARD", false, true}));
  EXPECT_EQ(sheet.buttons[2], (Model::Button{Action::done, "Done", true, true}));  // Return
  EXPECT_FALSE(Model::compute(outcome(2, 0, 0), "", false).buttons[1].enabled);    // unplugged

  // One failure swaps the whole set. Return now means Try again, so leaving files out takes a
  // deliberate click, and Eject is gone because another try needs the drive.
  sheet = Model::compute(outcome(2, 0, 1), "", true);
  EXPECT_EQ(sheet.buttons,
            (std::vector<Model::Button>{{Action::finishWithout, "Finish without them"},
                                        {Action::tryAgain, "Try again", true}}));
}
