/*
 * Exercises a download handle that several threads can wait on while another finishes or cancels
 * it. The first outcome is kept and handed to current and later waiters alike, and cancelling also
 * runs the stop callback given at construction. Each wait runs on its own thread and reports its
 * end as text, so the tests can compare outcomes without catching exceptions themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "Platform/Cancelled.hpp"
#include "Support/Eventually.hpp"
#include "TrovCore/Service/TrovAPIError.hpp"
#include "TrovCore/Service/TrovDownload.hpp"

namespace trov {
namespace {

using namespace std::chrono_literals;

// The callback holds this object's address, so the Handle has to stay in place and outlive any
// call to it. The atomic member also keeps it from being copied or moved.
struct Handle {
  std::atomic<int> stops{0};
  std::shared_ptr<TrovDownload> download =
      std::make_shared<TrovDownload>(std::make_shared<Progress>(100), [this] { ++stops; });
};

// Each waiter reports how its wait ended: "ok", "cancelled" or the error.
std::future<std::string> wait(TrovDownload& download, std::stop_token stop = {}) {
  // The task refers to the download without owning it. Declare the future after the Handle: a
  // future from std::async blocks in its destructor until the task ends, so the handle is still
  // there for it.
  return std::async(std::launch::async, [&download, stop] {
    try {
      download.value(stop);
      return std::string("ok");
    } catch (const Cancelled&) {
      return std::string("cancelled");
    } catch (const TrovAPIError& e) {
      return e.errorDescription();
    }
  });
}

TEST(TrovDownload, StartsRunningWithNoTaskAndWaitsForTheOutcome) {
  Handle h;
  EXPECT_EQ(h.download->taskID(), -1);
  EXPECT_FALSE(h.download->hasEnded());
  auto first = wait(*h.download);
  auto second = wait(*h.download);
  // A timeout is the expected result: nothing has ended the download yet, so the waiter must still
  // be blocked.
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
  h.download->finish();
  EXPECT_EQ(first.get(), "ok");
  EXPECT_EQ(second.get(), "ok");
  EXPECT_EQ(wait(*h.download).get(), "ok");  // later waits return at once
  EXPECT_EQ(h.stops.load(), 0);
}

TEST(TrovDownload, TheFirstOutcomeWins) {
  Handle h;
  // This wait may begin before or after the finish below; the outcome has to be the same either
  // way.
  auto early = wait(*h.download);
  h.download->finish(std::make_exception_ptr(TrovAPIError::server(404, "No such item.")));
  h.download->finish();
  h.download->cancel();
  EXPECT_EQ(early.get(), "No such item.");
  EXPECT_EQ(wait(*h.download).get(), "No such item.");
  EXPECT_EQ(wait(*h.download).get(), "No such item.");
}

TEST(TrovDownload, CancelStopsTheTransferAndEndsEveryWait) {
  Handle h;
  auto a = wait(*h.download);
  auto b = wait(*h.download);
  h.download->cancel();
  EXPECT_EQ(a.get(), "cancelled");
  EXPECT_EQ(b.get(), "cancelled");
  EXPECT_EQ(h.stops.load(), 1);
  h.download->finish();  // the transfer's own late report changes nothing
  EXPECT_EQ(wait(*h.download).get(), "cancelled");
}

TEST(TrovDownload, CancelAfterSuccessStillStopsButKeepsTheSuccess) {
  Handle h;
  h.download->finish();
  h.download->cancel();
  // Cancel runs the callback even after the end, so the callback must cope with a transfer that is
  // already over.
  EXPECT_EQ(h.stops.load(), 1);
  EXPECT_EQ(wait(*h.download).get(), "ok");
}

TEST(TrovDownload, StoppingOneWaiterCancelsTheDownloadForAll) {
  Handle h;
  std::stop_source one;
  auto stopped = wait(*h.download, one.get_token());
  auto other = wait(*h.download);
  // Shows that the second waiter is still blocked before the first is stopped, so its later end
  // comes from that stop.
  ASSERT_EQ(other.wait_for(20ms), std::future_status::timeout);
  one.request_stop();
  EXPECT_EQ(stopped.get(), "cancelled");
  EXPECT_EQ(other.get(), "cancelled");
  EXPECT_EQ(h.stops.load(), 1);
}

TEST(TrovDownload, AWaitThatIsAlreadyStoppedCancelsAtOnce) {
  Handle h;
  std::stop_source stop;
  stop.request_stop();
  // Runs on the test's own thread with nobody left to finish the download, so a wait that missed
  // the earlier stop would hang here.
  EXPECT_THROW(h.download->value(stop.get_token()), Cancelled);
  EXPECT_EQ(h.stops.load(), 1);
  EXPECT_TRUE(h.download->hasEnded());
}

TEST(DownloadBox, HoldsNothingUntilTheHandleIsPutIn) {
  DownloadBox box;
  EXPECT_EQ(box.handle(), nullptr);
  Handle h;
  box.put(h.download);
  EXPECT_EQ(box.handle(), h.download);
}

}  // namespace
}  // namespace trov
