#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FinderUIPorts.hpp"
#include "Platform/MainQueue.hpp"
#include "Support/FakeClipboard.hpp"
#include "Support/FakeTrov.hpp"
#include "Support/TempDir.hpp"
#include "TrovCore/Model/SharedActivity.hpp"

namespace trov::test {

// The manual queue, counting the posted tasks it has run, so a test can wait
// for an outcome that changes nothing it could see. The count moves on the
// main queue as each task ends: a worker between posting and counting can
// neither make a wait end early nor leave it waiting for no further post.
struct CountingQueue final : MainQueue {
  explicit CountingQueue(ManualMainQueue& queue) : queue(queue) {}
  void post(Task task) override {
    queue.post([this, task = std::move(task)]() mutable {
      task();
      ++ran;
    });
  }
  [[nodiscard]] Timer schedule(Duration after, Task task) override {
    return queue.schedule(after, std::move(task));
  }
  bool isCurrent() const override { return queue.isCurrent(); }
  const Clock& clock() const override { return queue.clock(); }

  ManualMainQueue& queue;
  std::atomic<int> ran{0};
};

// A fake trov on the manual clock, with a fake clipboard and an application group of its own.
struct FinderUIRig {
  ManualClock clock;
  ManualMainQueue queue{clock};
  CountingQueue counting{queue};
  std::shared_ptr<FakeTrov> trov = std::make_shared<FakeTrov>();
  FakeClipboard clipboard;
  TempDir group;

  FinderUIPorts ports() {
    return {.queue = counting,
            .clipboard = clipboard,
            .group = group.path(),
            .log = [this](LogLevel, const std::string& line) {
              std::lock_guard lock(mutex);
              lines.push_back(line);
            }};
  }
  std::vector<std::string> logged() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::vector<ActivityEntry> activity() { return SharedActivity::read(group.path()); }
  bool settle(const std::function<bool()>& done) { return queue.runUntil(done); }
  // Runs the main queue until `n` more posted outcomes than `before` have run.
  bool delivered(int before, int n = 1) {
    const bool came = queue.runUntil([&] { return counting.ran >= before + n; });
    queue.runUntilIdle();
    return came;
  }

  std::mutex mutex;
  std::vector<std::string> lines;
};

}  // namespace trov::test
