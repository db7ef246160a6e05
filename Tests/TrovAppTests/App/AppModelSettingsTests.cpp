/*
 * Checks what follows from changing the model's settings: what is stored, who is told, and which
 * of the upload limiter, the service client and the Finder plan is updated. Each test starts a
 * model on the rig, notes the counts of writes, log lines, clients or plans, makes one assignment
 * and compares the difference. Start-up adds to these counts too, so a baseline has to be taken
 * after it. Finder plans are applied through the rig's queue, which must run before they can be
 * counted.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "ModelRig.hpp"

using namespace trov;
using namespace std::chrono_literals;

namespace {

// The log lines written since `from` lines were there.
std::vector<std::string> linesSince(const test::ModelRig& rig, std::size_t from) {
  // Clamped with min, so a start beyond the end gives an empty list instead of an iterator past
  // it.
  auto lines = rig.logLines();
  return {lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end()};
}

}  // namespace

TEST(AppModelSettings, OneAssignmentStoresOnceAndAppliesEachChangeInOrder) {
  test::ModelRig rig;
  auto& model = rig.start();
  const auto lines = rig.logLines().size();
  const int writes = rig.defaults.writes();

  // Four fields change in one assignment. A limit of 0.05 MB/s would be 50'000 bytes a second, but
  // the limiter ends at 100'000, the lowest rate it is given here.
  model.changeSettings([](AppSettings& s) {
    s.officeHours = OfficeHours{true, 480, 1020};
    s.limitOn = true;
    s.limitMBps = 0.05;
    s.serverURL = "https://b.example";
  });
  EXPECT_EQ(model.engine().officeHours(), (OfficeHours{true, 480, 1020}));
  EXPECT_EQ(model.engine().limiter().bytesPerSecond(), 100'000);
  EXPECT_EQ(rig.clientURLs.back(), "https://b.example");
  // The limit is applied before the server, and the office hours write no line.
  EXPECT_EQ(linesSince(rig, lines), (std::vector<std::string>{"Upload speed limited to 100 KB/s",
                                                              "Server set to https://b.example"}));
  // One write for the whole assignment, not one for each field.
  EXPECT_EQ(rig.defaults.writes(), writes + 1);
  EXPECT_EQ(rig.storedSettings(), model.settings());

  // The same value again is not stored and tells nobody.
  int told = 0;
  const auto watching = model.observeSettings([&](const AppSettings&) { ++told; });
  model.setSettings(model.settings());
  // limitOn is already true, so this edit ends in equal settings and counts as no change.
  model.changeSettings([](AppSettings& s) { s.limitOn = true; });
  EXPECT_EQ(rig.defaults.writes(), writes + 1);
  EXPECT_EQ(told, 0);
  EXPECT_EQ(rig.logLines().size(), lines + 2);
  // The client made at the start and the one for the new address; the repeated assignments made
  // none.
  EXPECT_EQ(rig.clientURLs.size(), 2u);
  model.changeSettings([](AppSettings& s) { s.drivesAllowed = true; });
  EXPECT_EQ(rig.defaults.writes(), writes + 2);
  EXPECT_EQ(told, 1);
}

TEST(AppModelSettings, TheLimitIsComparedWithTheBucket) {
  test::ModelRig rig;
  auto& model = rig.start();
  struct Step {
    std::function<void(AppSettings&)> change;
    std::int64_t rate;
    std::vector<std::string> lines;
  };
  // The steps build on one another in the same model. Switching on uses the stored 20 MB/s, and
  // 2.5 MB/s becomes 2'500'000 bytes a second. Changing the number to 7 while the limit is off
  // leaves the rate at 0 and logs nothing.
  const Step steps[] = {
      {[](AppSettings& s) { s.limitOn = true; }, 20'000'000, {"Upload speed limited to 20.0 MB/s"}},
      {[](AppSettings& s) { s.limitMBps = 2.5; }, 2'500'000, {"Upload speed limited to 2.5 MB/s"}},
      {[](AppSettings& s) { s.limitOn = false; }, 0, {"Upload speed limit off"}},
      {[](AppSettings& s) { s.limitMBps = 7; }, 0, {}},
      {[](AppSettings& s) {
         // Far more than a 64-bit count can hold, so the rate stops at 9'000'000'000'000'000'000,
         // just below the largest int64, which the log shows as 9000000000.0 GB/s.
         s.limitOn = true;
         s.limitMBps = 1e300;
       },
       9'000'000'000'000'000'000,
       {"Upload speed limited to 9000000000.0 GB/s"}},
  };
  for (const auto& step : steps) {
    const auto lines = rig.logLines().size();
    model.changeSettings(step.change);
    EXPECT_EQ(model.engine().limiter().bytesPerSecond(), step.rate);
    EXPECT_EQ(linesSince(rig, lines), step.lines);
  }
}

TEST(AppModelSettings, OnlyAServiceAddressReplacesTheClient) {
  test::ModelRig rig;
  auto& model = rig.start();
  // A wrong scheme, a missing host and a missing scheme. The setting keeps what was typed, but the
  // client in use stays and nothing is logged.
  for (const char* refused : {"ftp://b.example", "https://", "b.example"}) {
    const auto lines = rig.logLines().size();
    model.changeSettings([&](AppSettings& s) { s.serverURL = refused; });
    EXPECT_EQ(model.settings().serverURL, refused) << "kept as assigned";
    EXPECT_EQ(rig.clientURLs.size(), 1u) << refused;
    EXPECT_EQ(rig.logLines().size(), lines) << refused;
  }
  // The scheme is accepted in capitals, and the address is passed on as typed.
  model.changeSettings([](AppSettings& s) { s.serverURL = "HTTPS://b.example"; });
  EXPECT_EQ(rig.clientURLs.back(), "HTTPS://b.example");
  EXPECT_EQ(rig.logLines().back(), "Server set to HTTPS://b.example");
}

TEST(AppModelSettings, TheFinderIsReplannedOncePerAssignment) {
  test::ModelRig rig;
  auto& model = rig.start();
  // Runs the queue first, so a plan that is posted but not yet applied is counted too.
  auto applied = [&] {
    rig.queue.runUntilIdle();
    return rig.finder->applied.size();
  };
  std::size_t count = applied();

  // The switch alone, and the switch together with the folders: one plan
  // each, and no debounce behind the second.
  model.handOver().finderSwitch().set(false);
  EXPECT_EQ(applied(), ++count);
  EXPECT_EQ(rig.finder->applied.back().plan, MountPlan::takeAway());
  // Switching off is also a choice, so this becomes true although the Finder part is now off.
  EXPECT_EQ(model.settings().finderChosen, true);
  model.changeSettings([](AppSettings& s) {
    s.finderOn = true;
    s.finderFolders = std::vector<std::string>{"A"};
  });
  EXPECT_EQ(applied(), ++count);
  // Well past the 1.2 s debounce: a late second plan would show up here.
  rig.queue.advance(toDuration(5s));
  EXPECT_EQ(applied(), count);

  // Folder ticks half a second apart: one plan, 1.2 s after the last.
  for (const char* folder : {"A", "B", "C"}) {
    // The list starts as A alone. Taking A away and adding B and C leaves B and C.
    model.handOver()
        .folderBinding(folder, {"A", "B", "C", "D"})
        .set(folder[0] == 'A' ? false : true);
    rig.queue.advance(toDuration(500ms));
  }
  EXPECT_EQ(model.settings().finderFolders, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(applied(), count);
  // 500 ms have passed since the last tick, so this makes 1199 ms and the next step exactly 1200.
  rig.queue.advance(toDuration(699ms));
  EXPECT_EQ(applied(), count);
  rig.queue.advance(toDuration(1ms));
  EXPECT_EQ(applied(), ++count);

  // A root change re-plans at once.
  model.changeSettings([](AppSettings& s) { s.finderRoot = "Clients"; });
  EXPECT_EQ(applied(), ++count);
}

TEST(AppModelSettings, SwitchesAndFolderBoxes) {
  test::ModelRig rig;
  auto& model = rig.start();
  const int writes = rig.defaults.writes();

  auto updates = model.autoUpdateSwitch();
  EXPECT_TRUE(updates.get()) << "no choice yet reads as on";
  updates.set(false);
  EXPECT_FALSE(updates.get());
  EXPECT_EQ(rig.storedSettings().autoUpdate, false);
  EXPECT_EQ(rig.defaults.writes(), writes + 1);

  const std::vector<std::string> all{"A", "B", "C"};
  EXPECT_TRUE(model.handOver().folderBinding("B", all).get());
  // With no list stored every folder is shown, so unticking B has to write out the others, A and
  // C.
  model.handOver().folderBinding("B", all).set(false);
  EXPECT_EQ(model.settings().finderFolders, (std::vector<std::string>{"A", "C"}));
  EXPECT_FALSE(model.handOver().folderBinding("B", all).get());
  model.handOver().folderBinding("B", all).set(true);
  EXPECT_FALSE(model.settings().finderFolders) << "every folder shown again means all";

  // A binding outlives the model without harm.
  auto finder = model.handOver().finderSwitch();
  // The model goes away on its own queue. The binding taken before must then still answer a read,
  // and a write must have no effect.
  rig.queue.post([&] { rig.model.reset(); });
  rig.queue.runUntilIdle();
  EXPECT_TRUE(finder.get());
  finder.set(false);
}
