#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "CreateTurns.hpp"

namespace trov {
namespace {

// Starts that record themselves; `begins` says whether each can begin.
struct Starts {
  std::mutex mutex;
  std::vector<int> ran;
  std::function<bool()> of(int n, bool begins = true) {
    return [this, n, begins] {
      std::lock_guard lock(mutex);
      ran.push_back(n);
      return begins;
    };
  }
  std::vector<int> seen() {
    std::lock_guard lock(mutex);
    return ran;
  }
};

TEST(CreateTurns, LetsInAtMostItsLimitInOrderAndPassesATurnOnAsOneLeaves) {
  CreateTurns turns(2);
  Starts starts;
  std::vector<std::uint64_t> tickets;
  for (int n = 0; n < 5; ++n) tickets.push_back(turns.queue(starts.of(n)));
  EXPECT_EQ(starts.seen(), (std::vector<int>{0, 1}));
  // Withdrawn while waiting: it never runs, and the next takes its place.
  EXPECT_TRUE(turns.withdraw(tickets[2]));
  turns.leave();
  EXPECT_EQ(starts.seen(), (std::vector<int>{0, 1, 3}));
  turns.leave();
  EXPECT_EQ(starts.seen(), (std::vector<int>{0, 1, 3, 4}));
  turns.leave();
  turns.leave();
  EXPECT_EQ(starts.seen(), (std::vector<int>{0, 1, 3, 4}));
  // Once run, a start cannot be withdrawn.
  EXPECT_FALSE(turns.withdraw(tickets[0]));
  EXPECT_FALSE(turns.withdraw(tickets[2]));
  // Both turns are free again.
  turns.queue(starts.of(5));
  turns.queue(starts.of(6));
  EXPECT_EQ(starts.seen(), (std::vector<int>{0, 1, 3, 4, 5, 6}));
}

TEST(CreateTurns, ACreateThatCannotBeginOrIsAnsweredAtOnceFreesItsTurn) {
  CreateTurns turns(1);
  Starts starts;
  turns.queue(starts.of(0));
  turns.queue(starts.of(1, false));
  turns.queue(starts.of(2));
  turns.queue(starts.of(3));
  EXPECT_EQ(starts.seen(), (std::vector<int>{0}));
  // 1 cannot begin: 2 goes in within the same leave, 3 still waits.
  turns.leave();
  EXPECT_EQ(starts.seen(), (std::vector<int>{0, 1, 2}));
  turns.leave();
  EXPECT_EQ(starts.seen(), (std::vector<int>{0, 1, 2, 3}));
  turns.leave();
  // Answered within its own start: the next one is let in at once.
  turns.queue([&] {
    starts.of(4)();
    turns.leave();
    return true;
  });
  turns.queue(starts.of(5));
  EXPECT_EQ(starts.seen(), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(CreateTurns, CreatesAnsweredOnOtherThreadsNeverExceedTheLimit) {
  constexpr int kLimit = 3;
  constexpr int kCreates = 300;
  CreateTurns turns(kLimit);
  std::atomic<int> in{0};
  std::atomic<int> most{0};
  std::atomic<int> answered{0};
  std::mutex threadsMutex;
  std::vector<std::thread> answers;
  const auto start = [&] {
    const int now = ++in;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Answered on a thread of its own, as the extension answers.
    std::lock_guard lock(threadsMutex);
    answers.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      --in;
      ++answered;
      turns.leave();
    });
    return true;
  };
  std::vector<std::thread> senders;
  for (int s = 0; s < 6; ++s)
    senders.emplace_back([&] {
      for (int i = 0; i < kCreates / 6; ++i) turns.queue(start);
    });
  for (auto& sender : senders) sender.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (answered < kCreates && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answered.load(), kCreates);
  EXPECT_LE(most.load(), kLimit);
  EXPECT_EQ(most.load(), kLimit);
  std::lock_guard lock(threadsMutex);
  for (auto& answer : answers) answer.join();
}

}  // namespace
}  // namespace trov
