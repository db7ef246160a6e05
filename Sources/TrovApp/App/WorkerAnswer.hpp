#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <utility>

#include "Platform/MainQueue.hpp"
#include "Platform/TaskGroup.hpp"

namespace trov {

// Runs one blocking call on a worker of `workers` and hands its answer (or
// its error) to `apply` on the main queue, only while the one `ref` holds
// (the model or one of its owners) lives.
template <class T, class Ref, class Call, class Apply>
void askOnWorker(TaskGroup& workers, MainQueue& queue, Ref ref, Call call, Apply apply) {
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
      if (auto* owner = ref.get()) apply(*owner, std::move(answer), error);
    });
  });
}

}  // namespace trov
