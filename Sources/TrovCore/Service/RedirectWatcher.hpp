#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "Platform/Clock.hpp"
#include "Platform/HttpSession.hpp"
#include "TrovCore/Nodes/LANRoute.hpp"

namespace trov {

class LANRouter;

// Decides the redirects of the client's downloads. A download that may use
// office nodes is watched from before its request goes out until its
// completion code runs; when the service redirects it to a host that a node
// serves, the redirect is refused and the node route kept, so that the
// completion code fetches the file from the node instead. Every other
// redirect is followed. Safe from any thread.
class RedirectWatcher {
 public:
  RedirectWatcher(std::shared_ptr<LANRouter> lan, const Clock& clock);
  RedirectWatcher(const RedirectWatcher&) = delete;
  RedirectWatcher& operator=(const RedirectWatcher&) = delete;

  void watch(std::int64_t taskID);

  // The redirect decision of one task: true follows the redirect.
  bool willPerformRedirection(std::int64_t taskID, const HttpRedirect& redirect);

  // The task's completion: it is no longer watched, and the route of a
  // refused redirect, if any, is handed over (and forgotten here).
  std::optional<LANRoute> completed(std::int64_t taskID);

  bool isWatching(std::int64_t taskID) const;
  std::optional<LANRoute> routeFor(std::int64_t taskID) const;

 private:
  const std::shared_ptr<LANRouter> lan_;
  const Clock& clock_;
  mutable std::mutex lock_;  // guards watching_ and routes_
  std::set<std::int64_t> watching_;
  std::map<std::int64_t, LANRoute> routes_;
};

}  // namespace trov
