#include <gtest/gtest.h>

#include "../App/ModelRig.hpp"
#include "TrovApp/Views/SettingsWindowModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"

using namespace trov;

namespace {

using Sheet = SettingsWindowModel::Sheet;
using Ask = SettingsWindowModel::SheetAsk;

PendingDrop drop() {
  return PendingDrop(Uuid::random(), {"/tmp/a.mov"}, DropSource::menu(), std::nullopt, false,
                     false);
}

}  // namespace

// A sheet on screen stays until it is answered: a sheet of higher rank
// waits behind it, and shows once it is answered; a new drop replaces the
// drop sheet's.
TEST(SettingsWindowModel, ASheetStaysUntilAnsweredAndThoseAskedMeanwhileFollowByRank) {
  test::ModelRig rig;
  auto& model = rig.start();
  model.setConnected(true);  // no sign-in sheet
  SettingsWindowModel window(settingsWindowPorts(model));
  EXPECT_EQ(window.sheet.get(), std::nullopt);

  const IngestOutcome outcome{
      .id = Uuid::random(), .drive = "CARD", .destination = "", .volume = {}};
  model.ingestOutcome.set(outcome);
  const Ask result{Sheet::ingestResult, outcome.id.uuidString()};
  EXPECT_EQ(window.sheet.get(), result);
  const IngestDraft draft{.id = Uuid::random(), .volume = "/media/CARD", .name = "CARD"};
  model.pendingIngest.set(draft);
  const PendingDrop first = drop();
  model.pendingDrop.set(first);
  model.showSetup.set(true);
  EXPECT_EQ(window.sheet.get(), result);

  model.ingestOutcome.set(std::nullopt);  // answered: the highest asked for follows
  EXPECT_EQ(window.sheet.get(), (Ask{Sheet::setup, ""}));
  model.showSetup.set(false);
  EXPECT_EQ(window.sheet.get(), (Ask{Sheet::drop, first.id.uuidString()}));
  // The person is choosing where the drop goes: the set-up offer and the
  // sign-in wait.
  model.showSetup.set(true);
  model.setConnected(false);
  EXPECT_EQ(window.sheet.get(), (Ask{Sheet::drop, first.id.uuidString()}));
  const PendingDrop next = drop();
  model.pendingDrop.set(next);
  EXPECT_EQ(window.sheet.get(), (Ask{Sheet::drop, next.id.uuidString()}));
  model.pendingDrop.set(std::nullopt);
  EXPECT_EQ(window.sheet.get(), (Ask{Sheet::signIn, ""}));
  model.setConnected(true);
  EXPECT_EQ(window.sheet.get(), (Ask{Sheet::setup, ""}));
  model.showSetup.set(false);
  // The ingest sheet's picks are not lost to a drop either.
  EXPECT_EQ(window.sheet.get(), (Ask{Sheet::ingest, draft.id.uuidString()}));
  model.pendingDrop.set(drop());
  EXPECT_EQ(window.sheet.get(), (Ask{Sheet::ingest, draft.id.uuidString()}));
}

TEST(SettingsWindowModel, OnlyTheSetUpAndDropSheetsGoWhenThePersonClosesThem) {
  test::ModelRig rig;
  auto& model = rig.start();
  model.setConnected(true);
  SettingsWindowModel window(settingsWindowPorts(model));
  const PendingDrop pending = drop();
  model.pendingDrop.set(pending);
  model.pendingIngest.set(IngestDraft{.id = Uuid::random(), .volume = {}, .name = "CARD"});
  model.showSetup.set(true);
  const auto lines = rig.logLines().size();

  window.dismissed(Sheet::setup);
  EXPECT_FALSE(model.showSetup.get());
  // Closing the drop sheet only clears the drop: nothing is logged as left.
  window.dismissed(Sheet::drop);
  EXPECT_EQ(model.pendingDrop.get(), std::nullopt);
  EXPECT_EQ(rig.logLines().size(), lines);
  window.dismissed(Sheet::ingest);
  EXPECT_TRUE(model.pendingIngest->has_value());
  EXPECT_EQ(window.sheet->value().sheet, Sheet::ingest);

  model.setConnected(false);
  window.dismissed(Sheet::signIn);
  EXPECT_TRUE(model.showConnect.get());

  EXPECT_EQ(SettingsWindowModel::dismissable(Sheet::ingestResult), false);
}
