#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

#include "Platform/MainQueue.hpp"
#include "Platform/TaskGroup.hpp"

namespace trov {

// The windows' service calls, off the main queue: each call runs on its own
// worker, and its outcome comes back on the main queue while the owner
// lives. Made, used and dropped on the main queue; dropping it stops every
// call and waits for it, and no outcome arrives afterwards.
class Background {
 public:
  explicit Background(MainQueue& queue) : queue_(queue), alive_(std::make_shared<char>()) {}
  ~Background() {
    alive_.reset();
    workers_.stopAll();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  MainQueue& queue() const { return queue_; }

  // Runs `work`; `done` gets its value, `failed` what it threw. `stop` asks
  // the call to stop early as well (the outcome still arrives).
  template <class T>
  void run(std::function<T(std::stop_token)> work, std::function<void(T)> done,
           std::function<void(std::exception_ptr)> failed, std::stop_token stop = {}) {
    std::weak_ptr<char> alive = alive_;
    workers_.start([this, alive, stop, work = std::move(work), done = std::move(done),
                    failed = std::move(failed)](std::stop_token owner) mutable {
      std::stop_source both;
      std::stop_callback byOwner(owner, [&] { both.request_stop(); });
      std::stop_callback byCaller(stop, [&] { both.request_stop(); });
      std::function<void()> outcome;
      try {
        outcome = [done = std::move(done), value = work(both.get_token())]() mutable {
          done(std::move(value));
        };
      } catch (...) {
        outcome = [failed = std::move(failed), error = std::current_exception()] { failed(error); };
      }
      queue_.post([alive, outcome = std::move(outcome)] {
        if (alive.lock()) outcome();
      });
    });
  }

 private:
  MainQueue& queue_;
  std::shared_ptr<char> alive_;
  TaskGroup workers_;
};

}  // namespace trov
