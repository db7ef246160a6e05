/*
 * Checks the panel that lists the trov's folders and reports on the file manager's side. Tests
 * drive it with appeared, setShown and showEverything, then take a new shape() to see the result,
 * because a shape taken earlier does not follow later changes. The folder choice lives in the app
 * model's settings and the mount's state in the rig, so both can be changed or read behind the
 * panel's back. HeldFetch stands in for the folder request and lets a test look at the panel
 * between the question and the answer.
 */
#include <gtest/gtest.h>

#include "../App/ModelRig.hpp"
#include "TrovApp/Views/FinderPanelModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"

using namespace trov;

using List = FinderPanelModel::List;

namespace {

TrovFolder folder(std::string name, std::optional<std::string> area = std::nullopt) {
  return TrovFolder{.name = std::move(name), .area = std::move(area)};
}

// A fetch the test answers when it likes.
struct HeldFetch {
  int calls = 0;
  FinderPanelModel::Answer pending;
  // The returned function keeps a pointer to this object, so a HeldFetch must outlive the panel
  // using it; the tests declare it first for that reason.
  FinderPanelModel::Fetch fetch() {
    return [this](FinderPanelModel::Answer answer) {
      ++calls;
      pending = std::move(answer);
    };
  }
  // pending is emptied before the callback runs, so a fetch started from inside the callback would
  // keep its own answer instead of having it wiped afterwards.
  void answer(std::vector<TrovFolder> folders) { std::exchange(pending, {})(folders, nullptr); }
  void fail() {
    std::exchange(pending, {})({}, std::make_exception_ptr(std::runtime_error("refused")));
  }
};

}  // namespace

TEST(FinderPanelModel, TheFoldersAreFetchedAtEachShowingOneAtATimeAndAFailureShowsNone) {
  test::ModelRig rig;
  auto& model = rig.start();
  HeldFetch held;
  FinderPanelModel panel(finderPanelPorts(model), held.fetch());
  // Counted from here, so refreshes made while the model started do not matter.
  const int refreshes = rig.finder->refreshed;

  panel.appeared({});
  EXPECT_EQ(held.calls, 0);  // not signed in: nothing fetched
  model.setConnected(true);
  model.changeSettings([](AppSettings& s) { s.finderOn = true; });

  EXPECT_EQ(panel.shape().list, List::none);  // before the fetch: "No folders yet"
  panel.appeared({});
  EXPECT_EQ(held.calls, 1);
  EXPECT_EQ(panel.shape().list, List::loading);
  panel.appeared({});
  EXPECT_EQ(held.calls, 1);  // one fetch at a time
  // A failure also ends the running fetch: the next showing is free to ask again.
  held.fail();
  EXPECT_EQ(panel.shape().list, List::none);

  panel.appeared({});
  EXPECT_EQ(held.calls, 2);
  held.answer(
      {folder("Jobs"), folder("Old", "archive"), folder("Cold", "fridge"), folder("Odd", "other")});
  // The area decides the chip: none for a folder without one, Archive for "archive", and Fridge
  // for "fridge" as well as for the unfamiliar "other".
  const auto shape = panel.shape();
  ASSERT_EQ(shape.list, List::folders);
  ASSERT_EQ(shape.rows.size(), 4u);
  EXPECT_EQ(shape.rows[0].chip, std::nullopt);
  EXPECT_EQ(shape.rows[1].chip, "Archive");
  EXPECT_TRUE(shape.rows[1].archive);
  EXPECT_EQ(shape.rows[2].chip, "Fridge");
  EXPECT_EQ(shape.rows[3].chip, "Fridge");
  EXPECT_FALSE(shape.rows[3].archive);
  // The next showing asks again, and the folders shown stay meanwhile: the
  // trov has gained one since.
  panel.appeared({});
  EXPECT_EQ(held.calls, 3);
  EXPECT_EQ(panel.shape().rows.size(), 4u);
  held.answer({folder("Jobs"), folder("New"), folder("Old", "archive"), folder("Cold", "fridge"),
               folder("Odd", "other")});
  ASSERT_EQ(panel.shape().rows.size(), 5u);
  EXPECT_EQ(panel.shape().rows[1].name, "New");
  // Five showings but three fetches: the signed-out showing and the one during a running fetch
  // refreshed the mount too.
  EXPECT_EQ(rig.finder->refreshed - refreshes, 5);  // read again at each showing
}

TEST(FinderPanelModel, TickingFoldersStoresTheChosenOnesAndEveryOneStoresNone) {
  test::ModelRig rig;
  auto& model = rig.start();
  model.setConnected(true);
  model.changeSettings([](AppSettings& s) { s.finderOn = true; });
  HeldFetch held;
  FinderPanelModel panel(finderPanelPorts(model), held.fetch());
  panel.appeared({});
  held.answer({folder("A"), folder("B"), folder("C")});

  auto shape = panel.shape();
  EXPECT_TRUE(shape.picker);
  EXPECT_FALSE(shape.showEverything);
  for (const auto& row : shape.rows) EXPECT_TRUE(row.shown);

  // With nothing stored, every folder is shown. Unticking one therefore has to write down the
  // others, which works only once the folders have been fetched.
  panel.setShown("B", false);
  EXPECT_EQ(model.settings().finderFolders, (std::vector<std::string>{"A", "C"}));
  shape = panel.shape();
  EXPECT_TRUE(shape.showEverything);
  EXPECT_FALSE(shape.rows[1].shown);

  // A full set goes back to nullopt, not to a list of all three names.
  panel.setShown("B", true);
  EXPECT_EQ(model.settings().finderFolders, std::nullopt);
  panel.setShown("A", false);
  panel.showEverything();
  EXPECT_EQ(model.settings().finderFolders, std::nullopt);

  model.changeSettings([](AppSettings& s) { s.finderOn = false; });
  EXPECT_FALSE(panel.shape().picker);
}

TEST(FinderPanelModel, TheFileManagersSideShowsByState) {
  test::ModelRig rig;
  auto& model = rig.start();
  // This fetch never answers; the test looks only at the mount's side.
  FinderPanelModel panel(finderPanelPorts(model), [](FinderPanelModel::Answer) {});
  EXPECT_FALSE(panel.shape().switchEnabled);  // signed out

  rig.finder->state.set(FinderMount::State::on("/run/trov"));
  rig.finder->held.set(FinderMount::Held{.bytes = 2'000'000, .files = 1});
  auto shape = panel.shape();
  EXPECT_EQ(shape.held, "1 file downloaded, 2 MB");
  EXPECT_EQ(shape.disconnected, std::nullopt);
  // Zero files give no line at all, not a line saying 0.
  rig.finder->held.set(FinderMount::Held{.bytes = 0, .files = 0});
  rig.finder->disconnectedReason.set("The trov is not answering.");
  shape = panel.shape();
  EXPECT_EQ(shape.held, std::nullopt);
  EXPECT_EQ(shape.disconnected, "Disconnected: The trov is not answering.");

  // The disconnected lines belong to the state on alone.
  rig.finder->state.set(FinderMount::State::failed("No room."));
  shape = panel.shape();
  // The reason is still set from the step above, so only the change of state can have removed the
  // line.
  EXPECT_EQ(shape.disconnected, std::nullopt);
  EXPECT_EQ(shape.failure, "No room.");
}
