#pragma once

#include <QObject>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"

namespace trov {

// The main queue of the programs with windows: the Qt event loop of the
// thread that made it (the application's main thread). Posting and
// scheduling work from any thread.
class QtMainQueue final : public QObject, public MainQueue {
 public:
  explicit QtMainQueue(const Clock& clock = SystemClock::shared());

  void post(Task task) override;
  [[nodiscard]] Timer schedule(Duration after, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return clock_; }

 private:
  const Clock& clock_;
};

}  // namespace trov
