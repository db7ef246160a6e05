/*
 * Checks that an exception escaping background work becomes one logged line, and that a repeated
 * problem is logged once. Each test diverts problems to a MemoryLog, provokes them, and puts the
 * earlier log back before comparing. The blocks run one after another, each finished before the
 * next starts, so the messages have a fixed order.
 */
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "Platform/FileProvider/ProviderTasks.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/Problems.hpp"
#include "Platform/TaskGroup.hpp"

namespace trov {
namespace {

// Every kind of thread the programs start ends the work that threw, says
// so, and goes on with the next piece; the test's own process lives on.
TEST(Problems, WhatEscapesAThreadsWorkIsReportedAndEndsOnlyThatWork) {
  const auto log = std::make_shared<MemoryLog>();
  const auto before = divertProblems(log);
  {
    TaskGroup group;
    group.start([](std::stop_token) { throw std::runtime_error("no room"); });
  }
  {
    ProviderTasks tasks;
    // An int has no what() text, hence the message about an unknown kind.
    tasks.start([](std::stop_token) { throw 7; });
    tasks.waitUntilIdle();
  }
  {
    WorkerPool pool(1);
    pool.submit(nullptr, [] { throw std::runtime_error("bad file"); });
    // With a single worker, this second job can run only if the worker outlived the first one's
    // exception.
    std::promise<void> next;
    pool.submit(nullptr, [&] { next.set_value(); });
    next.get_future().wait();
  }
  {
    ThreadMainQueue queue;
    queue.post([] { throw std::runtime_error("late"); });
    std::promise<void> next;
    queue.post([&] { next.set_value(); });
    next.get_future().wait();
  }
  divertProblems(before);
  EXPECT_EQ(log->messages(), (std::vector<std::string>{
                                 "A helper thread ended with an error: no room",
                                 "A file-provider task ended with an error of an unknown kind",
                                 "A pool job ended with an error: bad file",
                                 "A task of the main queue ended with an error: late",
                             }));
  EXPECT_EQ(log->records().at(0).category, "thread");
}

TEST(Problems, AProblemReportedOnceIsNamedOnce) {
  const auto log = std::make_shared<MemoryLog>();
  const auto before = divertProblems(log);
  // Three identical calls give one line; b.json still gets its own.
  for (int i = 0; i < 3; ++i) reportProblemOnce("domains", "a.json", "a.json is not a domain");
  reportProblemOnce("domains", "b.json", "b.json is not a domain");
  divertProblems(before);
  EXPECT_EQ(log->messages(),
            (std::vector<std::string>{"a.json is not a domain", "b.json is not a domain"}));
}

}  // namespace
}  // namespace trov
