/*
 * Runs each piece of work on its own jthread and drops the ended ones whenever another is spawned
 * or the count is asked for.
 */
#include "Platform/WorkerGroup.hpp"

#include <algorithm>

namespace trov {

void WorkerGroup::spawn(std::function<void(std::stop_token)> work) {
  reap();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([work = std::move(work), finished](std::stop_token stop) {
    work(stop);
    finished->store(true);
  });
  workers_.push_back(Worker{std::move(finished), std::move(thread)});
}

void WorkerGroup::stopAll() {
  // All are asked before the first join, so the pieces wind down side by side.
  for (auto& w : workers_) w.thread.request_stop();
  workers_.clear();  // each jthread joins as it goes
}

std::size_t WorkerGroup::running() {
  reap();
  return workers_.size();
}

void WorkerGroup::reap() {
  std::erase_if(workers_, [](const Worker& w) { return w.finished->load(); });
}

}  // namespace trov
