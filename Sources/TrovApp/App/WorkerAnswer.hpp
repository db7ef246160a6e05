#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "Platform/MainQueue.hpp"
#include "Platform/TaskGroup.hpp"
#include "TrovApp/App/AppModelRef.hpp"

namespace trov {

class AppModel;

// Runs one blocking call on a worker of `workers` and hands its answer (or
// its error) to `apply` on the main queue, only while the model lives.
template <class T, class Call, class Apply>
void askOnWorker(TaskGroup& workers, MainQueue& queue, AppModelRef ref, Call call, Apply apply) {
  workers.start([&queue, ref, call = std::move(call),
                 apply = std::move(apply)](std::stop_token stop) mutable {
    std::optional<T> answer;
    std::exception_ptr error;
    try {
      answer.emplace(call(stop));
    } catch (...) {
      error = std::current_exception();
    }
    queue.post([ref, apply = std::move(apply), answer = std::move(answer), error]() mutable {
      if (auto* model = ref.get()) apply(*model, std::move(answer), error);
    });
  });
}

}  // namespace trov
