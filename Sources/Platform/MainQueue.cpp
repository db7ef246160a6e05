/*
 * Runs tasks in order of due time, either on a thread of its own or when a test drives the queue.
 * Both queues keep their work in a TaskSchedule behind a mutex, take one entry out under the lock
 * and run it after letting go, so a task may post or schedule more. Cancelling sets a shared flag;
 * the entry itself stays until it falls due and is then passed over.
 */
#include "Platform/MainQueue.hpp"

#include <pthread.h>

#include "Platform/Problems.hpp"

namespace trov {

namespace {
std::shared_ptr<std::atomic<bool>> newFlag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Re-arms itself after each run; stops when the shared flag is set.
void armRepeating(MainQueue& queue, Duration interval, std::shared_ptr<MainQueue::Task> task,
                  std::shared_ptr<std::atomic<bool>> cancelled, std::shared_ptr<Timer> slot) {
  *slot = queue.schedule(interval, [&queue, interval, task, cancelled, slot] {
    if (cancelled->load()) return;
    (*task)();
    // Checked again because the task may cancel its own timer. The interval starts after the run:
    // with 10 s and a task that runs from 10 to 13, the next is due at 23.
    if (!cancelled->load()) armRepeating(queue, interval, task, cancelled, slot);
  });
}
}  // namespace

Timer MainQueue::scheduleRepeating(Duration interval, Task task) {
  auto cancelled = newFlag();
  // The inner one-shot timer lives in `slot`, owned by the pending task itself;
  // the handle we return only flips the shared flag.
  auto slot = std::make_shared<Timer>();
  armRepeating(*this, interval, std::make_shared<Task>(std::move(task)), cancelled, slot);
  return Timer(cancelled);
}

namespace detail {

void TaskSchedule::add(MonoTime due, Entry entry) {
  entries_.emplace(std::make_pair(due, sequence_++), std::move(entry));
}

bool TaskSchedule::popDue(MonoTime now, Entry& out) {
  while (!entries_.empty()) {
    auto it = entries_.begin();
    if (it->first.first > now) return false;
    Entry entry = std::move(it->second);
    entries_.erase(it);
    if (entry.cancelled && entry.cancelled->load()) continue;
    out = std::move(entry);
    return true;
  }
  return false;
}

// May give the time of a cancelled entry, since popDue alone removes those. The caller then wakes
// early and popDue drops the entry.
bool TaskSchedule::nextDue(MonoTime& out) const {
  if (entries_.empty()) return false;
  out = entries_.begin()->first.first;
  return true;
}

}  // namespace detail

ThreadMainQueue::ThreadMainQueue(const Clock& clock) : clock_(clock) {
  thread_ = std::thread([this] { run(); });
}

ThreadMainQueue::~ThreadMainQueue() {
  stop();
}

void ThreadMainQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    schedule_.add(clock_.monotonicNow(), {std::move(task), nullptr});
  }
  wake_.notify_one();
}

Timer ThreadMainQueue::schedule(Duration after, Task task) {
  auto cancelled = newFlag();
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) schedule_.add(clock_.monotonicNow() + after, {std::move(task), cancelled});
  }
  wake_.notify_one();
  return Timer(cancelled);
}

bool ThreadMainQueue::isCurrent() const {
  return std::this_thread::get_id() == thread_.get_id();
}

void ThreadMainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_one();
  // A task may call stop from the queue's own thread, which cannot join itself, so that thread is
  // detached instead.
  if (thread_.joinable() && !isCurrent()) thread_.join();
  if (thread_.joinable()) thread_.detach();
}

void ThreadMainQueue::run() {
  ::pthread_setname_np(::pthread_self(), "trov-main");
  std::unique_lock lock(mutex_);
  for (;;) {
    detail::TaskSchedule::Entry entry;
    if (schedule_.popDue(clock_.monotonicNow(), entry)) {
      lock.unlock();
      guardThread("A task of the main queue", entry.task);
      lock.lock();
      continue;
    }
    // Looked at once nothing more is due, so work already due is finished first; timers due later
    // are dropped.
    if (stopping_) return;
    MonoTime next;
    if (schedule_.nextDue(next)) {
      // The clock is steady, so the wait is in real time from now.
      wake_.wait_for(lock, next - clock_.monotonicNow());
    } else {
      wake_.wait(lock);
    }
  }
}

ManualMainQueue::ManualMainQueue(ManualClock& clock)
    : clock_(clock), runner_(std::this_thread::get_id()) {}

void ManualMainQueue::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    schedule_.add(clock_.monotonicNow(), {std::move(task), nullptr});
  }
  posted_.notify_all();
}

Timer ManualMainQueue::schedule(Duration after, Task task) {
  auto cancelled = newFlag();
  {
    std::lock_guard lock(mutex_);
    schedule_.add(clock_.monotonicNow() + after, {std::move(task), cancelled});
  }
  posted_.notify_all();
  return Timer(cancelled);
}

bool ManualMainQueue::isCurrent() const {
  return std::this_thread::get_id() == runner_.load();
}

bool ManualMainQueue::runOne() {
  detail::TaskSchedule::Entry entry;
  {
    std::lock_guard lock(mutex_);
    if (!schedule_.popDue(clock_.monotonicNow(), entry)) return false;
  }
  // isCurrent answers for the thread that last ran a task; before the first task that is the one
  // that made the queue.
  runner_ = std::this_thread::get_id();
  entry.task();
  return true;
}

int ManualMainQueue::runUntilIdle() {
  int ran = 0;
  while (runOne()) ++ran;
  return ran;
}

// The end is fixed first because the clock moves on the way. With timers due in 10 s and 25 s,
// advancing by 30 s moves to 10, runs, moves to 25, runs, then moves to 30. A timer due exactly at
// the end still runs.
void ManualMainQueue::advance(Duration d) {
  const MonoTime end = clock_.monotonicNow() + d;
  for (;;) {
    runUntilIdle();
    MonoTime next;
    {
      std::lock_guard lock(mutex_);
      if (!schedule_.nextDue(next) || next > end) break;
    }
    const MonoTime now = clock_.monotonicNow();
    if (next > now) clock_.advance(next - now);
  }
  const MonoTime now = clock_.monotonicNow();
  if (end > now) clock_.advance(end - now);
  runUntilIdle();
}

std::optional<MonoTime> ManualMainQueue::nextDue() const {
  std::lock_guard lock(mutex_);
  MonoTime next;
  if (!schedule_.nextDue(next)) return std::nullopt;
  return next;
}

bool ManualMainQueue::runUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds realLimit) {
  const auto deadline = std::chrono::steady_clock::now() + realLimit;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    MonoTime next;
    // Checked under the lock that the wait then releases, so a post made since runUntilIdle is not
    // missed. done is asked again after a wake or at the limit, so a worker that changes state
    // without posting may go unseen until then.
    const bool due = schedule_.nextDue(next) && next <= clock_.monotonicNow();
    if (due) continue;
    if (posted_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      runUntilIdle();
      return done();
    }
  }
}

}  // namespace trov
