/*
 * Checks the sheet that asks what to do with dropped files: which switches it offers, how tags are
 * matched and added, and what confirming or cancelling leads to. The rules are tested by handing
 * filled-in Inputs or Choices to static functions. The last test offers drops to a running app
 * model, builds a sheet from the pending one, and follows the choices into the settings and the
 * log. A sheet is built from the pending drop, so one must be set first, and confirm or cancel
 * then clears it.
 */
#include <gtest/gtest.h>

#include "../App/DropRig.hpp"
#include "TrovApp/Views/DropSheetModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"

using namespace trov;

namespace {

using Model = DropSheetModel;

PendingDrop drop(DropSource source = DropSource::menu(), bool wantsShare = false) {
  return PendingDrop(Uuid::random(), {"/tmp/a.mov"}, source, std::nullopt, false, wantsShare);
}

std::vector<std::string> labels(const Model::Sheet& sheet) {
  std::vector<std::string> out;
  for (const auto& t : sheet.toggles) out.push_back(t.label);
  return out;
}

}  // namespace

TEST(DropSheetModel, SwitchesBySourceAndShareSupport) {
  const std::string share = "And make a share link", here = "Always start here on this computer",
                    disk = "Do not offer this disk again";
  // Share support that is not known yet (nullopt) still offers the share switch; only a definite
  // false hides it. The disk switch depends on the source being a volume, whichever flag that
  // volume carries.
  struct Case {
    DropSource source;
    std::optional<bool> shares;
    std::vector<std::string> toggles;
  } cases[] = {
      {DropSource::dock(), std::nullopt, {share, here}},
      {DropSource::services(), true, {share, here}},
      {DropSource::menu(), false, {here}},
      {DropSource::volume("CARD", true), std::nullopt, {share, here, disk}},
      {DropSource::volume("CARD", false), false, {here, disk}},
  };
  for (const auto& c : cases) {
    Model::Inputs in{.drop = drop(c.source)};
    in.sharesSupported = c.shares;
    EXPECT_EQ(labels(Model::compute(in)), c.toggles) << c.source.describe();
  }
}

TEST(DropSheetModel, TagsAreTrimmedCaseSensitiveAndSuggestionsCappedAtSix) {
  const std::vector<std::string> known = {"Rushes", "rush-2", "Grade", "Sound",
                                          "VFX",    "Stills", "Audio", "Colour"};
  // Matching trims the typed text, ignores letter case and looks anywhere in the tag: "o" finds
  // Audio and Colour, and would find Sound had it not been chosen. Results keep the order of the
  // known list.
  struct Case {
    std::string typed;
    std::vector<std::string> chosen, suggested;
  } cases[] = {
      {"", {}, known},
      {"  RUSH ", {}, {"Rushes", "rush-2"}},
      {"o", {"Sound"}, {"Audio", "Colour"}},
      {"", {"Rushes", "Grade"}, {"rush-2", "Sound", "VFX", "Stills", "Audio", "Colour"}},
      {"zzz", {}, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Model::suggestions(known, c.typed, c.chosen), c.suggested) << c.typed;

  Model::Inputs in{.drop = drop()};
  in.availableTags = known;
  // The cap belongs to compute: suggestions itself returned all eight for empty text in the first
  // row above.
  EXPECT_EQ(Model::compute(in).suggestions.size(), 6u);
  EXPECT_TRUE(Model::compute(in).showTags);
  // An empty list and a missing one both hide the tags.
  in.availableTags = std::vector<std::string>{};
  EXPECT_FALSE(Model::compute(in).showTags);
  in.availableTags.reset();
  EXPECT_FALSE(Model::compute(in).showTags);

  Model::Choices choices{.tagText = "  Rushes\t"};
  Model::addTag(choices);
  EXPECT_EQ(choices.chosenTags, std::vector<std::string>{"Rushes"});
  EXPECT_EQ(choices.tagText, "");
  choices.tagText = " Rushes ";
  Model::addTag(choices);  // chosen already: the text stays
  EXPECT_EQ(choices.tagText, " Rushes ");
  choices.tagText = "rushes";
  Model::addTag(choices);  // other letter case: a second tag
  EXPECT_EQ(choices.chosenTags, (std::vector<std::string>{"Rushes", "rushes"}));
  // Blanks trim to nothing, so no empty tag joins the two already chosen.
  choices.tagText = " \t";
  Model::addTag(choices);
  EXPECT_EQ(choices.chosenTags.size(), 2u);
}

TEST(DropSheetModel, ConfirmAndCancelHandTheChoicesToTheModel) {
  test::DropRig rig;
  AppSettings settings;
  // The doubled and trailing slashes leave no empty crumbs: the sheet opens at Jobs, Shoot.
  settings.defaultDestination = "Jobs//Shoot/";
  rig.storeSettings(settings);
  auto& model = rig.start();
  const auto file = rig.home.write("in/a.txt", "aa");
  model.availableTags.set(std::vector<std::string>{"Rushes", "Grade"});
  model.drops().offerDrop({file}, DropSource::services(), std::nullopt, {.wantsShare = true});
  ASSERT_TRUE(model.pendingDrop.get());
  {
    Model sheet(dropSheetPorts(model), *model.pendingDrop.get());
    EXPECT_EQ(sheet.choices().crumbs, (Crumbs{"Jobs", "Shoot"}));
    EXPECT_TRUE(sheet.choices().makeShareLink);  // the drop's wish
    sheet.pickSuggestion("Grade");
    EXPECT_EQ(sheet.sheet->suggestions, std::vector<std::string>{"Rushes"});
    sheet.setTagText(" late ");
    sheet.addTag();
    // Grade returns to its place in the known order. The tag "late" stays chosen, but it was never
    // a known tag, so it does not affect the suggestions.
    sheet.removeTag("Grade");
    EXPECT_EQ(sheet.sheet->suggestions, (std::vector<std::string>{"Rushes", "Grade"}));
    // The switch goes on while the place is still Jobs/Shoot, and the crumb tap then shortens it
    // to Jobs. The stored default is Jobs, so what counts is the place at confirm, not the place
    // when the switch was set.
    sheet.set(Model::Switch::alwaysStartHere, true);
    sheet.browser().tapCrumb(0);
    sheet.confirm();
  }
  EXPECT_FALSE(model.pendingDrop.get());
  EXPECT_TRUE(rig.logged("This computer will start at Jobs next time")) << rig.log();
  EXPECT_TRUE(rig.logged("Putting 1 item in Jobs, tagged late")) << rig.log();
  EXPECT_EQ(model.settings().defaultDestination, "Jobs");

  const auto other = rig.home.write("in/b.txt", "bb");
  model.drops().offerDrop({other}, DropSource::volume("CARD", true), std::nullopt);
  ASSERT_TRUE(model.pendingDrop.get());
  Model sheet(dropSheetPorts(model), *model.pendingDrop.get());
  // This drop came without a wish for a link, so the switch starts off, unlike the first one.
  EXPECT_FALSE(sheet.choices().makeShareLink);
  sheet.set(Model::Switch::dontOfferDisk, true);
  sheet.cancel();
  EXPECT_FALSE(model.pendingDrop.get());
  EXPECT_TRUE(rig.log().find("Left 1 item where it was") != std::string::npos) << rig.log();
}
