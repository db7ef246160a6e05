#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Clock.hpp"
#include "Platform/MainQueue.hpp"
#include "Platform/UserDefaults.hpp"
#include "TrovApp/App/AppModelRef.hpp"
#include "TrovCore/Model/DiagnosticsReport.hpp"

namespace trov {

// Sends the logs and a snapshot of the application's state to the service
// on a schedule. Main queue only; every entry does nothing once the model
// is gone.
class Diagnostics {
 public:
  static constexpr std::string_view cursorsKey = "diagnosticsCursors";
  static constexpr std::string_view lastKey = "diagnosticsLastSent";

  Diagnostics(MainQueue& queue, UserDefaults& defaults);

  // Set by the model's start-up before start().
  void setModel(AppModelRef model);
  // Arms the schedule.
  void start();
  // Starts a send when one is allowed and the last good send is at least
  // `minimumGap` seconds old; returns at once.
  void sendIfDue(double minimumGap);
  // The stuck-changes watch.
  void sendIfProblemsChanged();
  // The last good send; the distant past when there is none.
  Date lastSent() const;
  // Gathers the logs and the snapshot and sends them; never fails.
  void send(AppModel& model, std::function<void()> done);
  // (log name, file) pairs to read, in order.
  std::vector<std::pair<std::string, std::filesystem::path>> sources() const;
  DiagnosticsReport::Snapshot snapshot(const AppModel& model) const;

 private:
  MainQueue& queue_;
  UserDefaults& defaults_;
  AppModelRef model_;
  Timer timer_;  // every 900 s
  bool sending_ = false;
  std::optional<std::int64_t> problemsLastReported_;
  Timer watchTimer_;  // every 20 s
};

}  // namespace trov
