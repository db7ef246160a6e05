/*
 * Keeps two tables under one mutex: the task ids being watched and the routes of refused
 * redirects. An id enters through watch, willPerformRedirection may then add a route for it, and
 * completed removes both. An id that was not watched beforehand has its redirect followed without
 * the router being asked.
 */
#include "TrovCore/Service/RedirectWatcher.hpp"

#include "TrovCore/Nodes/LANRouter.hpp"

namespace trov {

RedirectWatcher::RedirectWatcher(std::shared_ptr<LANRouter> lan, const Clock& clock)
    : lan_(std::move(lan)), clock_(clock) {}

void RedirectWatcher::watch(std::int64_t taskID) {
  std::lock_guard lock(lock_);
  watching_.insert(taskID);
}

bool RedirectWatcher::willPerformRedirection(std::int64_t taskID, const HttpRedirect& redirect) {
  {
    std::lock_guard lock(lock_);
    if (!watching_.contains(taskID)) return true;
  }
  // The router is asked outside this lock; it takes its own.
  auto route = redirect.to.empty() ? std::nullopt : lan_->route(redirect.to, clock_.now());
  if (!route) return true;
  std::lock_guard lock(lock_);
  // A later refused redirect of the same task replaces the route kept earlier, so completed hands
  // over the last one.
  routes_.insert_or_assign(taskID, std::move(*route));
  return false;
}

std::optional<LANRoute> RedirectWatcher::completed(std::int64_t taskID) {
  std::lock_guard lock(lock_);
  watching_.erase(taskID);
  auto it = routes_.find(taskID);
  if (it == routes_.end()) return std::nullopt;
  LANRoute route = std::move(it->second);
  routes_.erase(it);
  return route;
}

bool RedirectWatcher::isWatching(std::int64_t taskID) const {
  std::lock_guard lock(lock_);
  return watching_.contains(taskID);
}

std::optional<LANRoute> RedirectWatcher::routeFor(std::int64_t taskID) const {
  std::lock_guard lock(lock_);
  auto it = routes_.find(taskID);
  if (it == routes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace trov
