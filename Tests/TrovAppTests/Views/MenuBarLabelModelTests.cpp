/*
 * Checks how the engine's queue and the file manager's sync summary become one small menu bar
 * state: a mark, a glyph and a share of the bytes sent. Tables feed hand-built Inputs to decide()
 * and sendingFraction(), which keep no state of their own. Two further tests watch a live label
 * through subscribe(): one pushes changes into a model by hand, the other follows a real upload to
 * a local service. In that last test the model and label live on a queue thread and are built,
 * read and torn down there.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "../App/ModelRig.hpp"
#include "Support/Eventually.hpp"
#include "Support/LocalTrovService.hpp"
#include "TrovApp/Views/EngineSending.hpp"
#include "TrovApp/Views/MenuBarLabelModel.hpp"
#include "TrovApp/Views/ViewModelPorts.hpp"

using namespace trov;

namespace {

using Inputs = MenuBarLabelModel::Inputs;
using State = MenuBarLabelModel::State;
using Mark = MenuBarLabelModel::Mark;
using Glyph = MenuBarLabelModel::Glyph;

// Kind and path do not matter to the label, so they are fixed; bytes and done default to 0, an
// upload with nothing to count.
SyncOp op(SyncOp::State state, std::int64_t bytes = 0, std::int64_t done = 0) {
  SyncOp made = SyncOp::make(SyncOp::Kind::upload, "Jobs/a.mov", bytes, Date{});
  made.state = state;
  made.done = done;
  return made;
}

SyncSummary summary(std::vector<SyncOp> ops) {
  return SyncSummary(ops);
}

// An engine job with `left` files unsettled, `done` of `total` bytes sent.
Inputs engineJob(std::int64_t left, std::int64_t done, std::int64_t total) {
  // Always three files, so left must be from 0 to 3. engineJob(2, 10, 40) has 1 verified, 2
  // unsettled and 10 of 40 bytes sent. The sending flag is derived from left to keep it in step
  // with the counts.
  Inputs in;
  in.overall.filesTotal = 3;
  in.overall.filesVerified = 3 - left;
  in.overall.bytesDone = done;
  in.overall.bytesTotal = total;
  in.engineSending = left != 0;
  return in;
}

}  // namespace

TEST(MenuBarLabelModel, ChoosesTheMarkAndTheGlyphFirstMatchFirst) {
  // Each case starts from fresh Inputs. An expected state of {} is the plain mark with no glyph
  // and no share.
  struct Case {
    const char* what;
    std::function<void(Inputs&)> set;
    State expected;
  };
  const Case cases[] = {
      {"nothing at all: the mark alone", [](Inputs&) {}, {Mark::plain, Glyph::none, {}}},
      {"connected, no asks", [](Inputs& in) { in.connected = true; }, {}},
      {"a Finder problem, not connected",
       [](Inputs& in) { in.sync = summary({op(SyncOp::State::problem)}); },
       {Mark::withDot, Glyph::none, {}}},
      {"a Finder problem, connected",
       [](Inputs& in) {
         // Being connected makes no difference to a problem's dot, unlike the permission asks
         // below, which count only while connected.
         in.connected = true;
         in.sync = summary({op(SyncOp::State::problem)});
       },
       {Mark::withDot, Glyph::none, {}}},
      {"permission asks while connected",
       [](Inputs& in) {
         in.connected = true;
         in.permissionAsks = true;
       },
       {Mark::withDot, Glyph::none, {}}},
      {"permission asks while signed out", [](Inputs& in) { in.permissionAsks = true; }, {}},
      {"no mark image: the house, never a dot",
       [](Inputs& in) {
         // The problem would earn a dot on the normal mark; the house replaces both.
         in.markAvailable = false;
         in.sync = summary({op(SyncOp::State::problem)});
       },
       {Mark::house, Glyph::none, {}}},
      {"paused with unsettled files, the file manager quiet",
       [](Inputs& in) {
         in = engineJob(2, 10, 40);
         // Set after engineJob, which replaces the whole of in and would wipe a flag set earlier.
         // The paused glyph comes without a share, though 10 of 40 bytes are sent.
         in.paused = true;
       },
       {Mark::plain, Glyph::paused, {}}},
      {"paused, but the file manager sends: both queues' share",
       [](Inputs& in) {
         in = engineJob(2, 10, 40);
         // One queue still moves, so the arrow wins over the pause. The paused engine's bytes stay
         // in the share: (10 + 40) / (40 + 60) = 0.5.
         in.paused = true;
         in.sync = summary({op(SyncOp::State::sending, 60, 40)});
       },
       {Mark::plain, Glyph::sending, 0.5}},
      {"held with unsettled files: the arrow, not the clock",
       [](Inputs& in) {
         in = engineJob(1, 30, 40);
         // One file is left, so the arrow shows with 30 / 40 = 0.75 in spite of the hold.
         in.held = true;
       },
       {Mark::plain, Glyph::sending, 0.75}},
      {"held with nothing unsettled: the clock",
       [](Inputs& in) {
         in = engineJob(0, 40, 40);
         in.held = true;
       },
       {Mark::plain, Glyph::waiting, {}}},
      {"a waiting Finder change: the clock",
       [](Inputs& in) { in.sync = summary({op(SyncOp::State::waiting)}); },
       {Mark::plain, Glyph::waiting, {}}},
      {"every file settled: not sending", [](Inputs& in) { in = engineJob(0, 40, 40); }, {}},
      {"Finder sends 0 bytes, engine idle, nothing held: no glyph",
       [](Inputs& in) { in.sync = summary({op(SyncOp::State::sending, 0, 0)}); },
       {}},
      {"Finder sends 0 bytes, a change waits: the clock",
       [](Inputs& in) {
         // An upload of 0 bytes does not count as sending, so the waiting change decides the
         // glyph.
         in.sync = summary({op(SyncOp::State::sending), op(SyncOp::State::waiting)});
       },
       {Mark::plain, Glyph::waiting, {}}},
  };
  for (const auto& c : cases) {
    Inputs in;
    c.set(in);
    EXPECT_EQ(MenuBarLabelModel::decide(in), c.expected) << c.what;
  }
}

TEST(MenuBarLabelModel, SendingFractionOverBothQueues) {
  struct Case {
    const char* what;
    Inputs in;
    std::optional<double> fraction;
    std::string percent;
  };
  // 50 / 200 = 0.25; the empty upload adds nothing to either side.
  Inputs finderOnly;
  finderOnly.sync =
      summary({op(SyncOp::State::sending, 200, 50), op(SyncOp::State::sending, 0, 0)});
  // Bytes are summed before dividing: (100 + 100) / (400 + 100) = 0.4. Averaging the two shares,
  // 0.25 and 1.0, would give a wrong figure.
  Inputs both = engineJob(1, 100, 400);
  both.sync = summary({op(SyncOp::State::sending, 100, 100)});
  // The percent is cut, not rounded: 0.099 reads as 9%. Unsettled files of 0 bytes give a share of
  // 0, without dividing by zero, which differs from no share at all when nothing sends.
  const Case cases[] = {
      {"nothing sends", Inputs{}, std::nullopt, ""},
      {"engine alone", engineJob(2, 99, 1000), 0.099, "9%"},
      {"sent above the total is capped", engineJob(1, 500, 400), 1.0, "100%"},
      {"engine files of 0 bytes", engineJob(2, 0, 0), 0.0, "0%"},
      {"Finder uploads alone", finderOnly, 0.25, "25%"},
      {"both queues", both, 0.4, "40%"},
  };
  for (const auto& c : cases) {
    const auto fraction = MenuBarLabelModel::sendingFraction(c.in);
    // Presence is compared first, because the values may only be read when both are there.
    EXPECT_EQ(fraction.has_value(), c.fraction.has_value()) << c.what;
    if (fraction && c.fraction) {
      EXPECT_DOUBLE_EQ(*fraction, *c.fraction) << c.what;
    }
    const State state = MenuBarLabelModel::decide(c.in);
    EXPECT_EQ(state.percent(), c.percent) << c.what;
    EXPECT_EQ(state.toolTip(), c.percent.empty() ? "Trov" : "Trov \u2014 " + c.percent) << c.what;
  }
}

TEST(MenuBarLabelModel, EngineSendingNeedsAJobWithItemsAndUnsettledFiles) {
  TransferEngine::Overall unsettled{.filesTotal = 2, .filesVerified = 1};
  // 1 verified + 1 failed + 1 in conflict + 1 skipped = 4, so no file is left to send although
  // only one arrived.
  TransferEngine::Overall settled{
      .filesTotal = 4, .filesVerified = 1, .filesFailed = 1, .filesConflict = 1, .filesSkipped = 1};
  TransferJob empty{.id = Uuid::random(), .title = "Shoot"};
  TransferJob withItems = empty;
  withItems.items.push_back(TransferItem{Uuid::random(), Uuid::random(), "/a", "a", 1, 0});

  // Each refusal lacks one thing: a job, items in it, or unsettled files.
  EXPECT_FALSE(engineSending(std::nullopt, unsettled));
  EXPECT_FALSE(engineSending(empty, unsettled));
  EXPECT_FALSE(engineSending(withItems, settled));
  EXPECT_TRUE(engineSending(withItems, unsettled));
}

TEST(MenuBarLabelModel, FollowsTheModelAndItsEngineAndTellsOnlyChanges) {
  test::ModelRig rig;
  auto& model = rig.start();
  MenuBarLabelModel label(menuBarLabelPorts(model));
  std::vector<State> seen;
  auto watching = label.state.subscribe([&](const State& s) { seen.push_back(s); });
  // The starting state is read directly; the count of four below shows that subscribing does not
  // deliver it.
  EXPECT_EQ(label.state.get(), State{});

  // Six calls, four states: the network permission being off while connected gives the dot, the
  // hold adds the clock, the upload turns it into the arrow at 25 / 100, and the permission no
  // longer being off clears the dot while the arrow stays.
  model.permissions().states.set({{Permission::network, PermissionState::off}});
  model.setConnected(true);
  model.setConnected(true);  // the same again tells nothing
  model.engine().setHold(TransferEngine::holdNetwork, "No network");
  model.sync.set(summary({op(SyncOp::State::sending, 100, 25)}));
  model.permissions().states.set({{Permission::network, PermissionState::notAsked}});

  // Must stop the test on a wrong count, since the next lines index into the list.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], (State{Mark::withDot, Glyph::none, {}}));
  EXPECT_EQ(seen[1], (State{Mark::withDot, Glyph::waiting, {}}));
  EXPECT_EQ(seen[2], (State{Mark::withDot, Glyph::sending, 0.25}));
  EXPECT_EQ(seen[3], (State{Mark::plain, Glyph::sending, 0.25}));
}

using test::onQueue;

TEST(MenuBarLabelModel, FollowsAnUploadToTheLocalTrov) {
  test::LocalTrovService trov;
  // Slow chunks, so the upload is seen under way.
  trov.addFault(
      R"({"method":"PUT","path":"/api/upload/*","action":"delay","delay_ms":100,"times":4})");
  test::ModelRig rig;
  const std::string bytes(4 * 64 * 1024, 'x');
  const auto file = rig.home.write("Shoot/clip.mov", bytes);
  rig.bundle.install();
  // The file waits in a saved queue before the model exists, so the upload begins without any call
  // from the test.
  rig.saveQueuedFile(file, "Jobs/Shoot");
  rig.network.set(PathStatus::satisfied);
  rig.process.environment = {{"TROV_SERVER", trov.baseURL()}, {"TROV_TOKEN", trov.token()}};
  ThreadMainQueue queue;
  const AppEnv env = rig.realEnv(queue);

  std::vector<State> seen;  // touched on the queue only
  // Declared before the label, which takes its ports from the model, so that the model outlives it
  // even if the test stops early.
  std::unique_ptr<AppModel> model;
  std::unique_ptr<MenuBarLabelModel> label;
  Subscription watching;
  onQueue(queue, [&] {
    model = std::make_unique<AppModel>(env);
    label = std::make_unique<MenuBarLabelModel>(menuBarLabelPorts(*model));
    // Recorded by hand, as the subscription tells changes only; it also keeps seen from being
    // empty when its last entry is read.
    seen.push_back(label->state.get());
    watching = label->state.subscribe([&](const State& s) { seen.push_back(s); });
    return true;
  });

  // Waits for the bytes first. The label also shows the plain mark before anything is sent, so
  // waiting for that alone could end too soon.
  ASSERT_TRUE(test::eventually([&] { return trov.fileBytes("Jobs/Shoot/clip.mov") == bytes; }));
  ASSERT_TRUE(test::eventually(
      [&] { return onQueue(queue, [&] { return label->state.get() == State{}; }); }));
  // Torn down on the queue, users before what they use. After this nothing adds to seen, so the
  // test's own thread may read it.
  onQueue(queue, [&] {
    watching.cancel();
    label.reset();
    model.reset();
    return true;
  });

  // Under way it showed the arrow and a share; at the end the mark alone.
  const auto sending = std::count_if(seen.begin(), seen.end(), [](const State& s) {
    return s.glyph == Glyph::sending && s.fraction && *s.fraction >= 0 && *s.fraction <= 1;
  });
  // How many states are caught depends on timing, so only one or more is asked for.
  EXPECT_GT(sending, 0) << seen.size() << " states";
  EXPECT_EQ(seen.back(), State{});
}
