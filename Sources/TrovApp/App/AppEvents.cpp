#include "TrovApp/App/AppEvents.hpp"

#include <vector>

namespace trov {

Subscription AppEvents::observe(Kind kind, std::function<void()> observer) {
  const std::uint64_t id = state_->nextId++;
  state_->observers.emplace(id, std::make_pair(kind, std::move(observer)));
  std::weak_ptr<State> weak = state_;
  return Subscription([weak, id] {
    if (auto state = weak.lock()) state->observers.erase(id);
  });
}

void AppEvents::fire(Kind kind) {
  // Copied first: an observer may end its own subscription while it runs.
  std::vector<std::function<void()>> due;
  for (const auto& [id, entry] : state_->observers) {
    if (entry.first == kind) due.push_back(entry.second);
  }
  for (const auto& observer : due) observer();
}

}  // namespace trov
