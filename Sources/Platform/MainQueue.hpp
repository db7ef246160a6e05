#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Clock.hpp"

namespace trov {

// A cancellable timer. Dropping the handle cancels the timer, so an object
// that owns its timers cannot be called back after it is gone.
class Timer {
 public:
  Timer() = default;
  explicit Timer(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      cancelled_ = std::move(other.cancelled_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  void cancel() {
    if (cancelled_) cancelled_->store(true);
  }
  bool isArmed() const { return cancelled_ && !cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

// The one serial executor for model, window and engine state. Workers post
// their results here; nothing posted here may block.
class MainQueue {
 public:
  using Task = std::function<void()>;
  virtual ~MainQueue() = default;

  virtual void post(Task task) = 0;
  // Runs task once after `after`; a repeating timer runs every `interval`
  // until its handle is cancelled or dropped.
  [[nodiscard]] virtual Timer schedule(Duration after, Task task) = 0;
  [[nodiscard]] Timer scheduleRepeating(Duration interval, Task task);
  virtual bool isCurrent() const = 0;
  virtual const Clock& clock() const = 0;
};

namespace detail {
// The ordered store of due work that both queues share: ordered by due time,
// then by the order of posting.
class TaskSchedule {
 public:
  struct Entry {
    MainQueue::Task task;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  void add(MonoTime due, Entry entry);
  // The earliest entry due at or before `now`, if any.
  bool popDue(MonoTime now, Entry& out);
  bool nextDue(MonoTime& out) const;
  bool empty() const { return entries_.empty(); }

 private:
  std::multimap<std::pair<MonoTime, std::uint64_t>, Entry> entries_;
  std::uint64_t sequence_ = 0;
};
}  // namespace detail

// The main queue of headless programs: one thread.
class ThreadMainQueue final : public MainQueue {
 public:
  explicit ThreadMainQueue(const Clock& clock = SystemClock::shared());
  ~ThreadMainQueue() override;

  void post(Task task) override;
  [[nodiscard]] Timer schedule(Duration after, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return clock_; }

  // Runs what is queued now, then ends the thread. Later posts are dropped.
  void stop();

 private:
  void run();

  const Clock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  detail::TaskSchedule schedule_;
  bool stopping_ = false;
  std::thread thread_;
};

// The main queue of tests: nothing runs until the test drives it, and
// timers follow a ManualClock.
class ManualMainQueue final : public MainQueue {
 public:
  explicit ManualMainQueue(ManualClock& clock);

  void post(Task task) override;
  [[nodiscard]] Timer schedule(Duration after, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return clock_; }

  // Runs everything due now, including what those tasks post. Returns how
  // many tasks ran.
  int runUntilIdle();
  // Moves the clock on by `d`, stopping at each timer's due time in order
  // and running it then, so a 1,200 s timer runs instantly.
  void advance(Duration d);
  // Runs tasks as worker threads post them until `done` holds or the real
  // time limit passes; never moves the virtual clock. Returns done().
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds realLimit = std::chrono::seconds(10));
  // When the earliest task or timer falls due, if any is waiting.
  std::optional<MonoTime> nextDue() const;

 private:
  bool runOne();

  ManualClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  detail::TaskSchedule schedule_;
  std::atomic<std::thread::id> runner_;
};

}  // namespace trov
