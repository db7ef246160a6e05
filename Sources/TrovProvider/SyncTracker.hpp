#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "Platform/Clock.hpp"
#include "Platform/Progress.hpp"
#include "TrovCore/Model/ActivityEntry.hpp"
#include "TrovCore/Model/SyncOp.hpp"

namespace trov {

// Lets one progress write through a second.
class ProgressGate {
 public:
  // True, and the gate closes for a second from `now`, when at least a
  // second has passed since it last opened (it starts open).
  bool due(Date now);

 private:
  std::mutex mutex_;
  std::optional<Date> last_;
};

// Runs each write of the file manager as one operation in sync.json, so the
// application sees it while it runs and after it fails: begun; for an
// upload, its bytes at most once a second; then removed with its line of
// recent activity, removed without a trace when cancelled, or stopped with
// the reason the person is shown.
struct SyncTracker {
  const Clock* clock = &SystemClock::shared();
  std::optional<std::filesystem::path> group;  // the shared container
  std::string clientName;                      // for the reason's "ask your Admin"

  // `body` returns (result, the activity to note on success). A Cancelled
  // from it is thrown on as a new Cancelled; any other error as it came.
  template <class Body>
  auto tracked(const SyncOp& op, const std::shared_ptr<Progress>& progress, Body&& body) const ->
      typename std::invoke_result_t<Body&>::first_type {
    using Result = typename std::invoke_result_t<Body&>::first_type;
    std::optional<Result> result;
    run(op, progress, [&]() -> std::optional<ActivityEntry> {
      auto [value, entry] = body();
      result.emplace(std::move(value));
      return std::move(entry);
    });
    return std::move(*result);
  }

  void run(const SyncOp& op, const std::shared_ptr<Progress>& progress,
           const std::function<std::optional<ActivityEntry>()>& body) const;
};

}  // namespace trov
