#include "TrovDesign/QtMainQueue.hpp"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <memory>

#include "Platform/Problems.hpp"

namespace trov {

QtMainQueue::QtMainQueue(const Clock& clock) : clock_(clock) {}

void QtMainQueue::post(Task task) {
  QMetaObject::invokeMethod(
      this, [task = std::move(task)] { guardThread("A task of the main queue", task); },
      Qt::QueuedConnection);
}

Timer QtMainQueue::schedule(Duration after, Task task) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // Whole milliseconds, rounded up, so nothing runs before its time.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::max(after, Duration::zero()));
  auto arm = [this, ms, cancelled, task = std::move(task)] {
    QTimer::singleShot(ms, Qt::PreciseTimer, this, [cancelled, task] {
      if (!cancelled->load()) guardThread("A timer of the main queue", task);
    });
  };
  // Qt timers belong to the thread they are started on: the main one.
  if (isCurrent())
    arm();
  else
    post(std::move(arm));
  return Timer(cancelled);
}

bool QtMainQueue::isCurrent() const {
  return QThread::currentThread() == thread();
}

}  // namespace trov
