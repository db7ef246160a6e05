/*
 * Checks the rules for a newly seen volume and the title given to a card. Top-level folder names
 * decide whether the volume is a card; that result, the remembered answer and the kind of disk
 * then decide between a sheet, a notice and silence. The remaining tests cover how answers are
 * stored as words and how a title is built from a date and a volume name.
 */
#include <gtest/gtest.h>

#include "Platform/Json.hpp"
#include "TrovCore/Model/CardNaming.hpp"
#include "TrovCore/Model/VolumeRules.hpp"

using namespace trov;
using VolumeRules::Answer;
using VolumeRules::Offer;

TEST(VolumeRules, RecognisesCardsByTheirTopLevelFolders) {
  // DCIM, XDROOT, BPAV and CLIPROOT are enough alone. PRIVATE needs AVCHD, MP_ROOT or CLIP beside
  // it, and none of those three counts without it. Case is ignored, as "private" with "Clip"
  // shows.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"DCIM", "Other"}, true},
      {{"Private", "AVCHD"}, true},
      {{"PRIVATE", "MP_ROOT"}, true},
      {{"private", "Clip"}, true},
      {{"XDROOT"}, true},
      {{"BPAV"}, true},
      {{"CLIPROOT"}, true},
      {{"PRIVATE"}, false},
      {{"CLIP"}, false},
      {{"AVCHD"}, false},
      {{"MISC"}, false},
      {{}, false},
      {{" DCIM"}, false},  // not trimmed
  };
  for (const auto& [names, card] : cases) {
    EXPECT_EQ(VolumeRules::isCard(names), card) << testing::PrintToString(names);
  }
}

TEST(VolumeRules, OfferTable) {
  struct Case {
    bool card;
    std::optional<Answer> remembered;
    bool ejectable, boot;
    Offer offer;
  };
  // The boot volume and fixed disks stay silent even if they look like a card, and "never"
  // silences the rest. After that a card gets the sheet and another volume the notice. A
  // remembered "ask" gives the same result as no answer.
  const std::vector<Case> cases = {
      {true, std::nullopt, true, true, Offer::silent},    // the boot volume
      {true, std::nullopt, false, false, Offer::silent},  // a fixed disk
      {true, Answer::never, true, false, Offer::silent},
      {true, Answer::ask, true, false, Offer::sheet},
      {true, std::nullopt, true, false, Offer::sheet},
      {false, std::nullopt, true, false, Offer::notify},
      {false, Answer::ask, true, false, Offer::notify},
      {false, Answer::never, true, false, Offer::silent},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VolumeRules::offer(c.card, c.remembered, c.ejectable, c.boot), c.offer);
  }
}

TEST(VolumeRules, AnswersCodeAsTheirWords) {
  EXPECT_EQ(json::decode<Answer>(Json("never")), Answer::never);
  EXPECT_EQ(json::decode<Answer>(Json("ask")), Answer::ask);
  // The words must match in case, so "Never" is an error and not a silent default.
  EXPECT_THROW(json::decode<Answer>(Json("Never")), JsonDecodeError);
  EXPECT_THROW(json::decode<Answer>(Json(1)), JsonDecodeError);
  EXPECT_EQ(json::encode(Answer::never), Json("never"));
  const std::map<std::string, Answer> remembered{{"UUID-1", Answer::never}};
  EXPECT_EQ(json::dump(json::encode(remembered)), R"({"UUID-1":"never"})");
}

TEST(CardNaming, DatedTitles) {
  const Calendar sydney("Australia/Sydney");
  // Sydney is 11 hours ahead of UTC on this date, so this is 13:30 on 6 March in UTC.
  const Date march7 = sydney.date(2026, 3, 7, 0, 30);
  EXPECT_EQ(CardNaming::title("Untitled", march7, sydney), "2026-03-07 Untitled");
  // Spaces and tabs are trimmed from both ends of the name. If nothing is left, the title is the
  // date alone, without a space after it.
  EXPECT_EQ(CardNaming::title(" \tEOS R5\t ", march7, sydney), "2026-03-07 EOS R5");
  EXPECT_EQ(CardNaming::title("   ", march7, sydney), "2026-03-07");
  EXPECT_EQ(CardNaming::title("\nA\n", march7, sydney), "2026-03-07 \nA\n");  // line breaks stay
  // The day is the calendar's: half past midnight in Sydney is still the 6th in UTC.
  EXPECT_EQ(CardNaming::title("", march7, Calendar("UTC")), "2026-03-06");
}
