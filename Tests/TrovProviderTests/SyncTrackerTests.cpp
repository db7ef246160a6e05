/*
 * Checks the record that is kept while a write to the trov runs. The tracker lists the operation
 * in the group folder, runs the given body, and then takes the operation off the list or leaves it
 * there with its problem. The body returns the caller's result together with an optional activity
 * entry, which is logged on success. The tests read the shared files back from inside the body as
 * well as afterwards, and move the clock by hand.
 */
#include <gtest/gtest.h>

#include "Platform/Cancelled.hpp"
#include "Support/SkippingTime.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/SharedActivity.hpp"
#include "TrovCore/Model/SharedSync.hpp"
#include "TrovCore/Model/SyncProblem.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovProvider/SyncTracker.hpp"

namespace trov {
namespace {

// group and time stand before tracker because it is built from the path of one and the address of
// the other.
struct SyncTrackerTest : ::testing::Test {
  test::TempDir group;
  test::SkippingTime time;
  SyncTracker tracker{&time, group.path(), "Example Films"};

  // Reads with the same clock as the tracker, so both agree on what the present is.
  std::vector<SyncOp> ops() const { return SharedSync::read(group.path(), time.now()); }
  static ActivityEntry entry(std::string text) {
    ActivityEntry e;
    e.text = std::move(text);
    e.kind = "put";
    return e;
  }
};

TEST_F(SyncTrackerTest, AnUploadReportsWholeBytesAtMostOnceASecond) {
  const SyncOp op = SyncOp::make(SyncOp::Kind::upload, "Jobs/cut.mov", 9'999'999, time.now());
  auto progress = std::make_shared<Progress>(3'000);
  std::vector<std::int64_t> written;  // each new `done` seen in sync.json

  const int result = tracker.tracked(op, progress, [&] {
    // 500 changes a second for three seconds.
    for (int i = 1; i <= 1'500; ++i) {
      // Change i comes at (i - 1) * 2 ms. The first is written at once and the next ones when a
      // full second has passed, at i = 501 and i = 1001. The loop ends at 2998 ms, just before a
      // fourth would be due.
      progress->setCompletedUnitCount(i);
      const auto now = ops();
      EXPECT_EQ(now.size(), 1u);
      // Repeated values are skipped, which leaves one entry for each write instead of one for each
      // change.
      if (!now.empty() && (written.empty() || written.back() != now[0].done))
        written.push_back(now[0].done);
      time.advance(std::chrono::milliseconds(2));
    }
    return std::pair{42, std::optional(entry("Put cut.mov in Jobs"))};
  });

  EXPECT_EQ(result, 42);
  // 1/3000, 501/3000 and 1001/3000 of the bytes, truncated.
  EXPECT_EQ(written, (std::vector<std::int64_t>{3'333, 1'669'999, 3'336'666}));
  EXPECT_TRUE(ops().empty());
  ASSERT_EQ(SharedActivity::read(group.path()).size(), 1u);
  EXPECT_EQ(SharedActivity::read(group.path())[0].text, "Put cut.mov in Jobs");
}

// The progress reaches 5 of 10, yet done stays 0 and touched keeps its first value, so the listed
// operation is not rewritten. A body that returns no entry leaves the activity log empty.
TEST_F(SyncTrackerTest, OnlyUploadsReportProgress) {
  const SyncOp op = SyncOp::make(SyncOp::Kind::move, "Jobs/a", 0, time.now());
  auto progress = std::make_shared<Progress>(10);
  tracker.tracked(op, progress, [&] {
    progress->setCompletedUnitCount(5);
    const auto now = ops();
    EXPECT_EQ(now.size(), 1u);
    if (!now.empty()) {
      EXPECT_EQ(now[0].done, 0);
      EXPECT_EQ(now[0].touched, op.touched);
    }
    return std::pair{0, std::optional<ActivityEntry>()};
  });
  EXPECT_TRUE(ops().empty());
  EXPECT_TRUE(SharedActivity::read(group.path()).empty());
}

TEST_F(SyncTrackerTest, ACancelledWriteLeavesNoTraceAFailedOneStays) {
  const SyncOp op = SyncOp::make(SyncOp::Kind::upload, "Jobs/a.txt", 10, time.now());
  // The return type is spelled out because a body that just throws would otherwise be deduced as
  // void, not as the pair that tracked expects.
  EXPECT_THROW(
      tracker.tracked(op, nullptr,
                      [&]() -> std::pair<int, std::optional<ActivityEntry>> { throw Cancelled(); }),
      Cancelled);
  // The list has to be empty here, which also proves that the entry found further down comes from
  // the refusal.
  EXPECT_TRUE(ops().empty());

  const TrovAPIError refusal = TrovAPIError::server(403, "Read-only.");
  try {
    tracker.tracked(op, nullptr,
                    [&]() -> std::pair<int, std::optional<ActivityEntry>> { throw refusal; });
    ADD_FAILURE() << "no error";
  } catch (const TrovAPIError& e) {
    // The error reaches the caller unchanged, although the tracker has also recorded it.
    EXPECT_EQ(e, refusal);
  }
  const auto left = ops();
  ASSERT_EQ(left.size(), 1u);
  const SyncProblem expected = SyncProblem::from(refusal, op, "Example Films");
  EXPECT_EQ(left[0].state, expected.state);
  EXPECT_EQ(left[0].reason, expected.reason);
  // The clock has not moved since the failure, so the present is the time at which the operation
  // stopped.
  EXPECT_EQ(left[0].stoppedAt, time.now());
  EXPECT_TRUE(SharedActivity::read(group.path()).empty());
}

}  // namespace
}  // namespace trov
