#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "NoteWrites.hpp"

namespace trov {
namespace {

// The table's lock, as the table holds it around put() and decided().
struct Table {
  std::mutex lock;
  NoteWrites writes;
  std::mutex doneMutex;
  std::vector<int> done;

  explicit Table(std::function<void(const std::string&)> log = {}) : writes(std::move(log)) {}
  // Puts work that records `n`, after `before` if given; returns the value
  // to carry out up to.
  std::uint64_t put(int n, std::function<void()> before = {}) {
    std::lock_guard held(lock);
    writes.put([this, n, before = std::move(before)] {
      if (before) before();
      std::lock_guard record(doneMutex);
      done.push_back(n);
    });
    return writes.decided();
  }
  std::vector<int> carriedOut() {
    std::lock_guard record(doneMutex);
    return done;
  }
};

TEST(NoteWrites, WorkIsCarriedOutInTheOrderDecidedWhoeverCarriesItOut) {
  Table table;
  std::promise<void> release;
  std::promise<void> entered;
  auto released = release.get_future().share();
  // The first work blocks its carrier: a later caller waits for it, and
  // then carries out its own work after it, never before.
  const auto first = table.put(1, [&] {
    entered.set_value();
    released.wait();
  });
  auto carrier = std::async(std::launch::async, [&] { table.writes.carryOut(first); });
  entered.get_future().wait();
  const auto second = table.put(2);
  const auto third = table.put(3);
  auto later = std::async(std::launch::async, [&] { table.writes.carryOut(third); });
  EXPECT_EQ(later.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(table.carriedOut().empty());
  release.set_value();
  carrier.get();
  later.get();
  EXPECT_EQ(table.carriedOut(), (std::vector<int>{1, 2, 3}));
  // Carried out already: returns at once, and nothing runs twice.
  table.writes.carryOut(second);
  EXPECT_EQ(table.carriedOut(), (std::vector<int>{1, 2, 3}));
}

TEST(NoteWrites, ACallerCarriesOutOnlyUpToItsOwnWorkAndAFailureIsLogged) {
  std::vector<std::string> logged;
  Table table([&](const std::string& line) { logged.push_back(line); });
  const auto mine = table.put(1, [] { throw std::runtime_error("disk full"); });
  table.put(2);
  table.writes.carryOut(mine);
  EXPECT_EQ(table.carriedOut(), std::vector<int>{});  // 1 threw; 2 is another caller's
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("disk full"), std::string::npos) << logged[0];
  table.writes.carryOut(table.writes.decided());
  EXPECT_EQ(table.carriedOut(), std::vector<int>{2});
}

}  // namespace
}  // namespace trov
